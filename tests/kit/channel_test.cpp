// Channels: close, rendezvous, FIFO order, range-for; the multi-way wait
// (random choice, one operation, no stale registration); continuation waiters,
// including continuations that re-enter the channel that resumed them.
#include "tavrin/kit/channel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/task.hpp"

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::Eventually;
using tavrin::tests::FinishesWithin;
using tavrin::tests::kPatience;

// ---------------------------------------------------------------------------
// Channel

TEST(KitChannel, CloseDeliversBufferedValuesThenClosedEveryTime) {
  auto ch = kit::Channel<int>::Make(3);
  ASSERT_FALSE(ch.Send(1));
  ASSERT_FALSE(ch.Send(2));
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.Close(), kit::ErrCloseOfClosed);
  EXPECT_EQ(ch.Send(3), kit::ErrSendOnClosed);
  EXPECT_FALSE(ch.TrySend(3));
  kit::Error asyncErr;
  ch.SendAsync(3, [&](kit::Error e) { asyncErr = e; });  // runs at once
  EXPECT_EQ(asyncErr, kit::ErrSendOnClosed);
  EXPECT_EQ(ch.Len(), 2u);

  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 1);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ch.Recv(), std::nullopt);
    closed = false;
    EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
    EXPECT_TRUE(closed);
    bool ran = false;
    ch.RecvAsync([&](std::optional<int> v) {
      ran = true;
      EXPECT_EQ(v, std::nullopt);
    });
    EXPECT_TRUE(ran);
  }
  EXPECT_EQ(ch.Close(), kit::ErrCloseOfClosed);
}

TEST(KitChannel, CloseReleasesWaitingSendersAndReceivers) {
  // Continuation waiters: queued for certain before the close.
  auto full = kit::Channel<int>::Make(1);
  ASSERT_FALSE(full.Send(0));
  std::vector<kit::Error> sendResults;
  full.SendAsync(1, [&](kit::Error e) { sendResults.push_back(e); });
  full.SendAsync(2, [&](kit::Error e) { sendResults.push_back(e); });
  auto empty = kit::Channel<int>::Make(0);
  std::vector<std::optional<int>> recvResults;
  empty.RecvAsync([&](std::optional<int> v) { recvResults.push_back(v); });
  empty.RecvAsync([&](std::optional<int> v) { recvResults.push_back(v); });
  ASSERT_TRUE(sendResults.empty());
  ASSERT_TRUE(recvResults.empty());

  EXPECT_FALSE(full.Close());
  EXPECT_EQ(sendResults, (std::vector<kit::Error>{kit::ErrSendOnClosed, kit::ErrSendOnClosed}));
  EXPECT_EQ(full.Recv(), 0);  // the buffered value survives; the waiting ones were dropped
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_FALSE(empty.Close());
  EXPECT_EQ(recvResults, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));

  // Parked threads: given a head start to park (if one is late, it meets a
  // closed channel, which must give the same results).
  auto full2 = kit::Channel<int>::Make(1);
  ASSERT_FALSE(full2.Send(0));
  auto empty2 = kit::Channel<int>::Make(0);
  std::array<kit::Error, 3> sent;
  std::array<std::optional<int>, 3> got{std::optional<int>(1), 2, 3};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { sent[i] = full2.Send(i + 1); });
    threads.emplace_back([&, i] { got[i] = empty2.Recv(); });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(full2.Close());
  EXPECT_FALSE(empty2.Close());
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i], kit::ErrSendOnClosed) << i;
    EXPECT_EQ(got[i], std::nullopt) << i;
  }
  EXPECT_EQ(full2.Recv(), 0);
}

TEST(KitChannel, RendezvousSendCompletesOnlyWhenTaken) {
  auto ch = kit::Channel<int>::Make(0);
  EXPECT_EQ(ch.Cap(), 0u);
  // Nobody receives: TrySend places nothing, and nothing is left behind.
  EXPECT_FALSE(ch.TrySend(1));
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);

  // A parked sender cannot return before this thread has received: the
  // flag must still be unset however long the sender had.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());

  // A continuation sender completes inside the receive that takes its value.
  int completions = 0;
  ch.SendAsync(8, [&](kit::Error e) {
    EXPECT_FALSE(e);
    ++completions;
  });
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(ch.TryRecv(), 8);
  EXPECT_EQ(completions, 1);

  // TrySend succeeds exactly when a receiver waits.
  std::optional<int> received;
  ch.RecvAsync([&](std::optional<int> v) { received = v; });
  EXPECT_TRUE(ch.TrySend(9));
  EXPECT_EQ(received, 9);
  EXPECT_FALSE(ch.TrySend(10));
}

TEST(KitChannel, WaitingSendersAndReceiversAreServedInOrder) {
  // Ten senders queue behind a buffer of two; each receive moves the oldest
  // waiting sender's value in and completes exactly that sender.
  auto ch = kit::Channel<int>::Make(2);
  std::vector<int> accepted;
  for (int i = 0; i < 10; ++i) {
    ch.SendAsync(i, [&accepted, i](kit::Error e) {
      EXPECT_FALSE(e);
      accepted.push_back(i);
    });
  }
  EXPECT_EQ(accepted, (std::vector<int>{0, 1}));
  EXPECT_EQ(ch.Len(), 2u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ch.Recv(), i);
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(std::min(10, i + 3)));
    EXPECT_EQ(accepted.back(), static_cast<int>(accepted.size()) - 1);
  }
  EXPECT_EQ(ch.Len(), 0u);

  // Waiting receivers, likewise.
  auto rv = kit::Channel<int>::Make(0);
  std::vector<std::optional<int>> got(5);
  for (int i = 0; i < 5; ++i) {
    rv.RecvAsync([&got, i](std::optional<int> v) { got[i] = v; });
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rv.Send(100 + i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], 100 + i);
}

TEST(KitChannel, RangeForReceivesEachSendersValuesInOrderUntilClosed) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  auto ch = kit::Channel<int>::Make(4);
  auto running = std::make_shared<std::atomic<int>>(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    kit::Go([ch, p, running] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_FALSE(ch.Send(p * 1'000'000 + i));
      if (running->fetch_sub(1) == 1) {
        EXPECT_FALSE(ch.Close());
      }
    });
  }
  // The loop drains to the close whatever it finds, so that the producers
  // finish: expectations only, each resynchronised to what arrived.
  std::array<int, kProducers> next{};
  int total = 0;
  for (int v : ch) {
    ++total;
    const int p = v / 1'000'000;
    if (p < 0 || p >= kProducers) {
      ADD_FAILURE() << "value " << v << " from no producer";
      continue;
    }
    EXPECT_EQ(v % 1'000'000, next[p]) << "producer " << p << " out of order";
    next[p] = v % 1'000'000 + 1;
  }
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Multi-way wait

TEST(KitSelect, ChoosesUniformlyAmongTheReadyCases) {
  constexpr int kRounds = 30000;
  enum class Second { kReady, kEmpty, kNil };
  for (Second second : {Second::kReady, Second::kEmpty, Second::kNil}) {
    SCOPED_TRACE(static_cast<int>(second));
    std::array<kit::Channel<int>, 4> chs;
    for (int i = 0; i < 4; ++i) {
      if (i == 1 && second == Second::kNil) continue;
      chs[i] = kit::Channel<int>::Make(1);
      if (i != 1 || second == Second::kReady) {
        ASSERT_TRUE(chs[i].TrySend(i));
      }
    }
    std::array<int, 4> counts{};
    for (int r = 0; r < kRounds; ++r) {
      std::optional<int> got;
      auto h = [&](std::optional<int> v) { got = v; };
      std::size_t idx = kit::Select(kit::OnRecv(chs[0], h), kit::OnRecv(chs[1], h),
                                    kit::OnRecv(chs[2], h), kit::OnRecv(chs[3], h));
      ASSERT_LT(idx, 4u);
      ASSERT_EQ(got, static_cast<int>(idx));
      ++counts[idx];
      ASSERT_TRUE(chs[idx].TrySend(static_cast<int>(idx)));
    }
    const int ready = second == Second::kReady ? 4 : 3;
    const double mean = static_cast<double>(kRounds) / ready;
    for (int i = 0; i < 4; ++i) {
      if (i == 1 && second != Second::kReady) {
        EXPECT_EQ(counts[i], 0);
        continue;
      }
      // The standard deviation is about 80; 15% of the mean is over 13 of them.
      EXPECT_GT(counts[i], 0.85 * mean) << "case " << i;
      EXPECT_LT(counts[i], 1.15 * mean) << "case " << i;
    }
  }
}

TEST(KitSelect, ClosedChannelStaysReady) {
  auto closed = kit::Channel<int>::Make(1);
  ASSERT_TRUE(closed.TrySend(5));
  ASSERT_FALSE(closed.Close());
  auto never = kit::Channel<int>::Make(0);
  std::vector<std::optional<int>> got;
  for (int i = 0; i < 200; ++i) {
    auto idx = kit::Select(kit::OnRecv(never),
                           kit::OnRecv(closed, [&](std::optional<int> v) { got.push_back(v); }));
    ASSERT_EQ(idx, 1u);
  }
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[0], 5);  // the buffered value first
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], std::nullopt) << i;

  // A send on a closed channel can proceed too, and fails.
  auto closedStr = kit::Channel<std::string>::Make(0);
  ASSERT_FALSE(closedStr.Close());
  for (int i = 0; i < 50; ++i) {
    kit::Error err;
    auto idx = kit::Select(kit::OnRecv(never),
                           kit::OnSend(closedStr, "x", [&](kit::Error e) { err = e; }));
    ASSERT_EQ(idx, 1u);
    ASSERT_EQ(err, kit::ErrSendOnClosed);
  }
}

TEST(KitSelect, PerformsExactlyOneOfTheReadyOperations) {
  // Three receives on int channels and a send on a string channel, all ready.
  std::array<int, 4> chosen{};
  for (int round = 0; round < 200; ++round) {
    std::array<kit::Channel<int>, 3> in;
    for (int i = 0; i < 3; ++i) {
      in[i] = kit::Channel<int>::Make(1);
      ASSERT_TRUE(in[i].TrySend(10 + i));
    }
    auto out = kit::Channel<std::string>::Make(1);
    int handlers = 0;
    std::optional<int> got;
    auto onRecv = [&](std::optional<int> v) {
      ++handlers;
      got = v;
    };
    std::size_t idx = kit::Select(kit::OnRecv(in[0], onRecv), kit::OnRecv(in[1], onRecv),
                                  kit::OnSend(out, std::string("sent"),
                                              [&](kit::Error e) {
                                                ++handlers;
                                                EXPECT_FALSE(e);
                                              }),
                                  kit::OnRecv(in[2], onRecv));
    ASSERT_EQ(handlers, 1);
    ++chosen[idx];
    // Case index -> channel: 0,1 -> in[0],in[1]; 2 -> out; 3 -> in[2].
    const int recvChan = idx < 2 ? static_cast<int>(idx) : idx == 3 ? 2 : -1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(in[i].Len(), i == recvChan ? 0u : 1u) << "round " << round << " case " << idx;
    }
    if (recvChan >= 0) {
      EXPECT_EQ(got, 10 + recvChan);
      EXPECT_EQ(out.Len(), 0u);
    } else {
      EXPECT_EQ(out.TryRecv(), "sent");
    }
  }
  for (int i = 0; i < 4; ++i) EXPECT_GT(chosen[i], 0) << "case " << i << " never chosen";
}

TEST(KitSelect, BlockedWaitIsCompletedByEitherChannelAndLeavesNoRegistration) {
  constexpr int kRounds = 100;
  auto rendezvous = kit::Channel<int>::Make(0);
  auto buffered = kit::Channel<int>::Make(1);
  auto go = kit::Channel<kit::Empty>::Make(0);
  struct Result {
    std::size_t idx;
    std::optional<int> v;
  };
  auto results = kit::Channel<Result>::Make(0);
  kit::Go([=] {
    while (go.Recv()) {
      std::optional<int> got;
      auto h = [&](std::optional<int> v) { got = v; };
      std::size_t idx = kit::Select(kit::OnRecv(rendezvous, h), kit::OnRecv(buffered, h));
      (void)results.Send(Result{idx, got});
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_FALSE(go.Send({}));
    const bool viaRendezvous = r % 2 == 0;
    if (viaRendezvous) {
      // Succeeds only once the wait is registered: proves it was blocked.
      ASSERT_TRUE(Eventually([&] { return rendezvous.TrySend(r); }));
    } else {
      ASSERT_TRUE(buffered.TrySend(r));
    }
    auto res = results.Recv();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->idx, viaRendezvous ? 0u : 1u);
    EXPECT_EQ(res->v, r);
    // The finished wait left nothing behind on either channel.
    EXPECT_FALSE(rendezvous.TrySend(-1)) << "round " << r;
    EXPECT_EQ(buffered.Len(), 0u);
    ASSERT_TRUE(buffered.TrySend(-2));
    EXPECT_EQ(buffered.Len(), 1u) << "round " << r;
    EXPECT_EQ(buffered.TryRecv(), -2);
  }
  ASSERT_FALSE(go.Close());

  // Send cases: a receiver on one channel completes the wait; the other
  // value is never delivered.
  auto a = kit::Channel<int>::Make(0);
  auto b = kit::Channel<int>::Make(0);
  auto idxs = kit::Channel<std::size_t>::Make(1);
  for (int r = 0; r < 20; ++r) {
    kit::Go([=] { (void)idxs.Send(kit::Select(kit::OnSend(a, 1), kit::OnSend(b, 2))); });
    std::optional<int> got;
    ASSERT_TRUE(Eventually([&] { return (got = (r % 2 ? b : a).TryRecv()).has_value(); }));
    EXPECT_EQ(got, r % 2 ? 2 : 1);
    EXPECT_EQ(idxs.Recv(), static_cast<std::size_t>(r % 2));
    EXPECT_EQ(a.TryRecv(), std::nullopt);
    EXPECT_EQ(b.TryRecv(), std::nullopt);
  }

  // A close completes a blocked wait as a closed receive.
  auto c = kit::Channel<int>::Make(0);
  kit::Go([=] {
    std::optional<int> got = 1;
    std::size_t idx = kit::Select(kit::OnRecv(a), kit::OnRecv(c, [&](auto v) { got = v; }));
    (void)results.Send(Result{idx, got});
  });
  ASSERT_FALSE(c.Close());
  auto res = results.Recv();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->idx, 1u);
  EXPECT_EQ(res->v, std::nullopt);
}

TEST(KitSelect, ConcurrentWaitsTakeEveryValueExactlyOnce) {
  // Two selectors over the same two channels race two senders: every value
  // is taken by exactly one wait, and each selector sees each channel's
  // values in the order they were sent.
  constexpr int kPerSender = 2000;
  auto a = kit::Channel<int>::Make(0);
  auto b = kit::Channel<int>::Make(1);
  // Owned by the tasks too: a task that never finishes is left behind.
  struct State {
    std::array<std::vector<int>, 2> got;
    std::atomic<int> finished{0};
  };
  auto st = std::make_shared<State>();
  for (int sel = 0; sel < 2; ++sel) {
    kit::Go([a, b, st, sel] {
      auto& got = st->got;
      auto& finished = st->finished;
      bool aOpen = true, bOpen = true;
      while (aOpen || bOpen) {
        std::optional<int> v;
        auto h = [&](std::optional<int> x) { v = x; };
        std::size_t idx = kit::Select(kit::OnRecv(a, h), kit::OnRecv(b, h));
        if (v) {
          got[sel].push_back(*v);
        } else {
          (idx == 0 ? aOpen : bOpen) = false;
        }
      }
      ++finished;
    });
  }
  for (int s = 0; s < 2; ++s) {
    kit::Go([ch = s == 0 ? a : b, s, st] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_FALSE(ch.Send(s * kPerSender + i));
      EXPECT_FALSE(ch.Close());
      ++st->finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return st->finished.load() == 4; }));
  std::vector<int> all;
  for (const auto& g : st->got) {
    std::array<int, 2> last{-1, -1};
    for (int v : g) {
      int s = v / kPerSender;
      EXPECT_GT(v, last[s]) << "out of order";
      last[s] = v;
      all.push_back(v);
    }
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(2 * kPerSender)) << "values lost or doubled";
  for (int i = 0; i < 2 * kPerSender; ++i) ASSERT_EQ(all[i], i);
}

TEST(KitSelect, LocksEachChannelOnceAndInOneOrder) {
  // A channel named by two cases is locked once (a second lock of it would
  // never return): ready, either case takes the value; blocked, a sender
  // completes the wait and neither registration stays behind.
  auto twice = kit::Channel<int>::Make(1);
  std::array<int, 2> chosen{};
  for (int r = 0; r < 200; ++r) {
    ASSERT_TRUE(twice.TrySend(r));
    auto got = std::make_shared<std::pair<std::size_t, std::optional<int>>>();
    ASSERT_TRUE(FinishesWithin([twice, got] {
      auto h = [got](std::optional<int> v) { got->second = v; };
      got->first = kit::Select(kit::OnRecv(twice, h), kit::OnRecv(twice, h));
    })) << "deadlock, round "
        << r;
    ASSERT_LT(got->first, 2u);
    ASSERT_EQ(got->second, r);
    ++chosen[got->first];
  }
  EXPECT_GT(chosen[0], 0);
  EXPECT_GT(chosen[1], 0);
  auto rendezvous = kit::Channel<int>::Make(0);
  auto results = kit::Channel<std::optional<int>>::Make(1);
  kit::Go([=] {
    std::optional<int> got;
    auto h = [&](std::optional<int> v) { got = v; };
    (void)kit::Select(kit::OnRecv(rendezvous, h), kit::OnRecv(kit::Channel<int>{}),
                      kit::OnRecv(rendezvous, h));
    (void)results.Send(got);
  });
  ASSERT_TRUE(Eventually([&] { return rendezvous.TrySend(7); }));
  EXPECT_EQ(tavrin::tests::RecvWithin(results), std::optional<int>(7));
  EXPECT_FALSE(rendezvous.TrySend(8)) << "a registration stayed behind";

  // Waits naming the same channels in opposite orders (and a nil channel
  // between them) lock them in one order: were they locked in case order,
  // two such waits would soon hold one lock each and wait for the other's.
  constexpr int kPerSender = 3000;
  std::array<kit::Channel<int>, 3> chs;
  for (auto& ch : chs) ch = kit::Channel<int>::Make(0);
  struct State {
    std::array<std::vector<int>, 2> got;
    std::atomic<int> finished{0};
  };
  auto st = std::make_shared<State>();
  for (int sel = 0; sel < 2; ++sel) {
    kit::Go([chs, st, sel] {
      std::array<bool, 3> open{true, true, true};
      std::array<kit::Channel<int>, 3> order = chs;
      if (sel == 1) std::reverse(order.begin(), order.end());
      while (open[0] || open[1] || open[2]) {
        std::optional<int> v;
        auto h = [&](std::optional<int> x) { v = x; };
        // A closed channel stays ready: each wait names only the open ones.
        auto on = [&](std::size_t i) { return open[i] ? order[i] : kit::Channel<int>{}; };
        const std::size_t idx = kit::Select(kit::OnRecv(on(0), h), kit::OnRecv(kit::Channel<int>{}),
                                            kit::OnRecv(on(1), h), kit::OnRecv(on(2), h));
        if (v) {
          st->got[sel].push_back(*v);
        } else {
          open[idx == 0 ? 0 : idx - 1] = false;
        }
      }
      ++st->finished;
    });
  }
  for (int s = 0; s < 3; ++s) {
    kit::Go([ch = chs[s], s, st] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_FALSE(ch.Send(s * kPerSender + i));
      EXPECT_FALSE(ch.Close());
      ++st->finished;
    });
  }
  ASSERT_TRUE(Eventually([&] { return st->finished.load() == 5; })) << "deadlock";
  std::vector<int> all = st->got[0];
  all.insert(all.end(), st->got[1].begin(), st->got[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(3 * kPerSender)) << "values lost or doubled";
  for (int i = 0; i < 3 * kPerSender; ++i) ASSERT_EQ(all[i], i);
}

// ---------------------------------------------------------------------------
// Continuation waiters

TEST(KitChannelAsync, ContinuationsRunOnTheCompletingThread) {
  auto ch = kit::Channel<int>::Make(0);
  auto done = kit::Channel<std::thread::id>::Make(1);
  struct Seen {
    std::thread::id thread;
    kit::Error err = kit::New("unset");
    std::optional<int> value = -1;
    int calls = 0;
  };

  // A waiting sender completes when a task takes its value.
  Seen send;
  ch.SendAsync(5, [&](kit::Error e) {
    send.thread = std::this_thread::get_id();
    send.err = e;
    ++send.calls;
  });
  EXPECT_EQ(send.calls, 0);
  kit::Go([=] {
    EXPECT_EQ(ch.Recv(), 5);
    (void)done.Send(std::this_thread::get_id());
  });
  auto taker = done.Recv();
  EXPECT_EQ(send.calls, 1);
  EXPECT_EQ(send.thread, taker);
  EXPECT_FALSE(send.err);

  // A waiting receiver completes on a send, and on a close.
  for (bool byClose : {false, true}) {
    Seen recv;
    ch.RecvAsync([&](std::optional<int> v) {
      recv.thread = std::this_thread::get_id();
      recv.value = v;
      ++recv.calls;
    });
    EXPECT_EQ(recv.calls, 0);
    kit::Go([=] {
      if (byClose) {
        EXPECT_FALSE(ch.Close());
      } else {
        EXPECT_FALSE(ch.Send(6));
      }
      (void)done.Send(std::this_thread::get_id());
    });
    auto completer = done.Recv();
    EXPECT_EQ(recv.calls, 1);
    EXPECT_EQ(recv.thread, completer);
    EXPECT_EQ(recv.value, byClose ? std::nullopt : std::optional<int>(6));
  }
}

TEST(KitChannelAsync, SelectAsyncRunsAtOnceOrOnTheCompletingThread) {
  // Ready now: handler and continuation run before SelectAsync returns.
  auto ready = kit::Channel<int>::Make(1);
  ASSERT_TRUE(ready.TrySend(3));
  auto never = kit::Channel<int>::Make(0);
  std::vector<std::string> log;
  // Appended rather than `"k" + std::to_string(i)`: g++ 12 at -O3 reports a
  // false -Wrestrict inside libstdc++'s operator+ of a literal and a
  // temporary string once these lambdas are inlined here.
  kit::SelectAsync(
      [&](std::size_t i) { log.push_back(std::string("k").append(std::to_string(i))); },
      kit::OnRecv(never), kit::OnRecv(ready, [&](std::optional<int> v) {
        log.push_back(std::string("h").append(std::to_string(v.value_or(-1))));
      }));
  EXPECT_EQ(log, (std::vector<std::string>{"h3", "k1"}));

  // Pending: a send on either channel completes it, on the sender's thread;
  // the other channel keeps no registration.
  for (int which = 0; which < 2; ++which) {
    auto a = kit::Channel<int>::Make(0);
    auto b = kit::Channel<std::string>::Make(0);
    std::atomic<int> calls{0};
    std::optional<int> gotA;
    std::optional<std::string> gotB;
    std::thread::id ranOn;
    kit::SelectAsync(
        [&](std::size_t i) {
          EXPECT_EQ(i, static_cast<std::size_t>(which));
          ranOn = std::this_thread::get_id();
          ++calls;
        },
        kit::OnRecv(a, [&](std::optional<int> v) { gotA = v; }),
        kit::OnRecv(b, [&](std::optional<std::string> v) { gotB = v; }));
    EXPECT_EQ(calls.load(), 0);
    std::thread sender([&] {
      if (which == 0) {
        EXPECT_FALSE(a.Send(11));
      } else {
        EXPECT_FALSE(b.Send("eleven"));
      }
      // The continuation ran inside that Send.
      EXPECT_EQ(calls.load(), 1);
      EXPECT_EQ(ranOn, std::this_thread::get_id());
    });
    sender.join();
    EXPECT_EQ(calls.load(), 1);
    if (which == 0) {
      EXPECT_EQ(gotA, 11);
      EXPECT_FALSE(gotB);
    } else {
      EXPECT_EQ(gotB, "eleven");
      EXPECT_FALSE(gotA);
    }
    EXPECT_FALSE(a.TrySend(1));
    EXPECT_FALSE(b.TrySend("x"));
  }
}

TEST(KitChannelAsync, ContinuationsMayReenterTheChannelThatResumedThem) {
  // Each row arms a continuation that uses `ch` again, then triggers it; a
  // continuation run under the channel's lock would deadlock here.
  struct Row {
    const char* name;
    std::function<void(kit::Channel<int>, std::vector<std::string>&)> run;
  };
  const std::vector<Row> rows = {
      {"RecvAsync resumed by a send closes",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         ch.RecvAsync([ch, &log](std::optional<int> v) {
           log.push_back("got " + std::to_string(v.value_or(-1)));
           log.push_back(ch.Close() ? "close failed" : "closed");
         });
         EXPECT_FALSE(ch.Send(1));
         EXPECT_EQ(ch.Send(2), kit::ErrSendOnClosed);
       }},
      {"RecvAsync resumed by a close closes again",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         ch.RecvAsync([ch, &log](std::optional<int> v) {
           log.push_back(v ? "value" : "got closed");
           log.push_back(ch.Close() == kit::ErrCloseOfClosed ? "already closed" : "?");
         });
         EXPECT_FALSE(ch.Close());
       }},
      {"SendAsync resumed by a receive closes",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         ch.SendAsync(4, [ch, &log](kit::Error e) {
           log.push_back(e ? "send failed" : "sent");
           log.push_back(ch.Close() ? "close failed" : "closed");
         });
         EXPECT_EQ(ch.Recv(), 4);
         EXPECT_EQ(ch.Recv(), std::nullopt);
       }},
      {"SelectAsync resumed by a send closes",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         auto other = kit::Channel<int>::Make(0);
         kit::SelectAsync(
             [ch, &log](std::size_t i) {
               log.push_back("case " + std::to_string(i));
               log.push_back(ch.Close() ? "close failed" : "closed");
             },
             kit::OnRecv(other), kit::OnRecv(ch));
         EXPECT_FALSE(ch.Send(1));
         EXPECT_EQ(ch.Recv(), std::nullopt);
       }},
      {"SelectAsync resumed by a send sends again",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         kit::SelectAsync(
             [ch, &log](std::size_t) {
               ch.SendAsync(2,
                            [&log](kit::Error e) { log.push_back(e ? "failed" : "echo taken"); });
             },
             kit::OnRecv(ch, [&log](std::optional<int> v) {
               log.push_back("got " + std::to_string(v.value_or(-1)));
             }));
         EXPECT_FALSE(ch.Send(1));  // resumes the wait, which queues the echo
         EXPECT_EQ(ch.Recv(), 2);
       }},
      {"SelectAsync resumed by a close re-arms itself",
       [](kit::Channel<int> ch, std::vector<std::string>& log) {
         kit::SelectAsync(
             [ch, &log](std::size_t) {
               kit::SelectAsync([&log](std::size_t) { log.push_back("second"); }, kit::OnRecv(ch));
             },
             kit::OnRecv(ch, [&log](auto v) { log.push_back(v ? "value" : "first"); }));
         EXPECT_FALSE(ch.Close());
       }},
  };
  const std::vector<std::vector<std::string>> want = {
      {"got 1", "closed"},  {"got closed", "already closed"}, {"sent", "closed"},
      {"case 1", "closed"}, {"got 1", "echo taken"},          {"first", "second"},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto ch = kit::Channel<int>::Make(0);
    auto log = std::make_shared<std::vector<std::string>>();
    ASSERT_TRUE(FinishesWithin([&, ch, log] { rows[i].run(ch, *log); })) << "deadlock";
    EXPECT_EQ(*log, want[i]);
  }
}

}  // namespace
