// AsyncTopic: what happens around the close (nothing accepted is lost, calls
// made while closing are refused at once, a stream of publishers cannot put
// the close off), per-caller order across Subscribe and Publish, the hooks
// and their options, and a delivery task that fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/delivery.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"

namespace {

using tavrin::tests::ClosedWithin;
using tavrin::tests::kPatience;
using tavrin::tests::RecvWithin;

namespace kit = tavrin::kit;
using tavrin::AsyncTopic;
using tavrin::NewAsyncTopic;
using tavrin::WithOnClose;
using tavrin::WithOnSubscribe;

// Runs `f` when the scope ends, however it ends.
struct Defer {
  std::function<void()> f;
  ~Defer() { f(); }
};

// What a topic's hooks report: each onSubscribe count, and onClose.
struct Hooks {
  kit::Channel<int64_t> counts = kit::Channel<int64_t>::Make(64);
  kit::Channel<kit::Empty> closed = kit::Channel<kit::Empty>::Make(0);
  std::atomic<int> closeCalls{0};
};

std::vector<tavrin::AsyncTopicOption> Report(const std::shared_ptr<Hooks>& h) {
  return {WithOnSubscribe([h](int64_t n) { (void)h->counts.Send(n); }), WithOnClose([h] {
            h->closeCalls.fetch_add(1);
            (void)h->closed.Close();
          })};
}

void ExpectClosedError(const tavrin::Error& err, const char* text) {
  EXPECT_EQ(err.message(), std::string_view(text));
  EXPECT_TRUE(kit::Is(err, tavrin::ErrTopicClosed)) << "does not wrap ErrTopicClosed";
}

struct Msg {
  int pub;
  int64_t seq;
};

// Several publishers publish increasing sequences, and a subscriber task
// subscribes, until they are refused; the context is cancelled in the middle.
// Every accepted message reaches both plain subscribers exactly once and in
// its publisher's order, every accepted subscription reaches onSubscribe,
// nothing runs after onClose, and no call that started after cancel()
// returned is accepted (the stream cannot put the close off).
TEST(AsyncTopic, CloseDuringStreamFromSeveralPublishers) {
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 2;
  constexpr int kWindow = 16;            // calls a task may have in flight
  constexpr int64_t kCloseAfter = 3000;  // deliveries before cancelling

  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};

  struct Shared {
    // Touched by the subscribers and hooks only, all on the delivery task;
    // read once onClose has been seen.
    std::vector<int64_t> got[kSubscribers][kPublishers];
    int64_t delivered = 0;
    int64_t subscriptions = 0;
    bool closed = false;
    int afterClose = 0;
    int closeCalls = 0;
    // Free window slots, handed back by the delivery task: per publisher, and
    // for the subscribing task.
    std::vector<kit::Channel<kit::Empty>> credits;
    kit::Channel<kit::Empty> subscribeCredits = kit::Channel<kit::Empty>::Make(kWindow);
    kit::Channel<kit::Empty> ready = kit::Channel<kit::Empty>::Make(0);
    kit::Channel<kit::Empty> progress = kit::Channel<kit::Empty>::Make(0);
    kit::Channel<kit::Empty> drained = kit::Channel<kit::Empty>::Make(0);
  };
  auto sh = std::make_shared<Shared>();
  for (int p = 0; p <= kPublishers; ++p) {
    kit::Channel<kit::Empty> c =
        p < kPublishers ? kit::Channel<kit::Empty>::Make(kWindow) : sh->subscribeCredits;
    if (p < kPublishers) sh->credits.push_back(c);
    for (int i = 0; i < kWindow; ++i) ASSERT_TRUE(c.TrySend({}));
  }

  tavrin::AsyncTopicOption onSubscribe = WithOnSubscribe([sh](int64_t) {
    if (sh->closed) ++sh->afterClose;
    if (++sh->subscriptions == kSubscribers) {
      (void)sh->ready.Close();
    } else if (sh->subscriptions > kSubscribers) {
      (void)sh->subscribeCredits.TrySend({});
    }
  });
  tavrin::AsyncTopicOption onClose = WithOnClose([sh] {
    sh->closed = true;
    ++sh->closeCalls;
    (void)sh->drained.Close();
  });
  auto topic = NewAsyncTopic<Msg>(ctx, onSubscribe, onClose);
  for (int s = 0; s < kSubscribers; ++s) {
    ASSERT_FALSE(topic->Subscribe([sh, s](Msg m) {
      if (sh->closed) ++sh->afterClose;
      sh->got[s][m.pub].push_back(m.seq);
      if (s == kSubscribers - 1) {
        (void)sh->credits[m.pub].TrySend({});
        if (++sh->delivered == kCloseAfter) (void)sh->progress.Close();
      }
      return true;
    }));
  }
  ASSERT_TRUE(ClosedWithin(sh->ready));

  struct Result {
    int pub;  // -1: the subscribing task
    int64_t accepted;
    int acceptedAfterCancel;
    tavrin::Error err;
  };
  auto results = kit::Channel<Result>::Make(kPublishers + 1);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  for (int p = -1; p < kPublishers; ++p) {
    kit::Go([topic, sh, cancelled, results, p] {
      Result r{p, 0, 0, {}};
      for (;;) {
        (void)(p < 0 ? sh->subscribeCredits : sh->credits[p]).Recv();
        const bool afterCancel = cancelled->load();
        tavrin::Error err = p < 0 ? topic->Subscribe([](Msg) { return false; })
                                  : topic->Publish(Msg{p, r.accepted});
        if (err) {
          r.err = err;
          break;
        }
        if (afterCancel) ++r.acceptedAfterCancel;
        ++r.accepted;
      }
      (void)results.Send(r);
    });
  }

  ASSERT_TRUE(ClosedWithin(sh->progress)) << "the stream did not get going";
  cancel();
  cancelled->store(true);

  std::vector<int64_t> accepted(kPublishers, -1);
  int64_t subscribed = -1;
  for (int i = 0; i <= kPublishers; ++i) {
    std::optional<Result> r = RecvWithin(results);
    ASSERT_TRUE(r) << "a task was never refused: the close was put off";
    EXPECT_EQ(r->acceptedAfterCancel, 0)
        << "task " << r->pub << " had calls accepted that began after cancel() returned";
    if (r->pub < 0) {
      subscribed = r->accepted;
      ExpectClosedError(r->err, "async topic subscribe: topic is closed");
    } else {
      accepted[r->pub] = r->accepted;
      ExpectClosedError(r->err, "async topic publish: topic is closed");
    }
  }
  ASSERT_TRUE(ClosedWithin(sh->drained)) << "onClose was not called";
  EXPECT_EQ(sh->closeCalls, 1);
  EXPECT_EQ(sh->afterClose, 0) << "subscriber or onSubscribe calls after onClose";
  EXPECT_EQ(sh->subscriptions, kSubscribers + subscribed) << "accepted subscriptions lost";
  for (int s = 0; s < kSubscribers; ++s) {
    for (int p = 0; p < kPublishers; ++p) {
      std::vector<int64_t> want(static_cast<std::size_t>(accepted[p]));
      for (std::size_t k = 0; k < want.size(); ++k) want[k] = static_cast<int64_t>(k);
      EXPECT_EQ(sh->got[s][p], want) << "subscriber " << s << ", publisher " << p;
    }
  }

  ExpectClosedError(topic->Publish(Msg{0, -1}), "async topic publish: topic is closed");
  ExpectClosedError(topic->Subscribe(tavrin::NoOp<Msg>()),
                    "async topic subscribe: topic is closed");
}

// A subscriber waiting on an unbuffered channel holds the delivery task while
// three accepted messages wait; after cancel() the topic is closing. Calls
// made now are refused at once, while the delivery task is still held (a
// call that waited for the close would never return here), and everything
// accepted before is still delivered, then onClose.
TEST(AsyncTopic, CallsWhileClosingAreRefusedAtOnceAndAcceptedOnesDelivered) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto hooks = std::make_shared<Hooks>();
  auto entered = kit::Channel<int>::Make(16);
  auto release = kit::Channel<kit::Empty>::Make(0);
  Defer guard{[cancel = cancel, release] {
    cancel();
    (void)release.Close();
  }};
  auto delivered = std::make_shared<std::vector<int>>();  // delivery task only until onClose

  auto topic = NewAsyncTopic<int>(ctx, Report(hooks));
  ASSERT_FALSE(topic->Subscribe([entered, release, delivered](int m) {
    (void)entered.Send(m);
    (void)release.Recv();
    delivered->push_back(m);
    return true;
  }));
  ASSERT_EQ(RecvWithin(hooks->counts), 1);
  ASSERT_FALSE(topic->Publish(0));
  ASSERT_EQ(RecvWithin(entered), 0) << "message 0 never reached the subscriber";
  // The delivery task is held: 1, 2 and 3 wait.
  for (int m = 1; m <= 3; ++m) ASSERT_FALSE(topic->Publish(m));
  cancel();

  auto outcome = kit::Channel<tavrin::Error>::Make(2);
  ASSERT_TRUE(tavrin::tests::FinishesWithin([topic, outcome] {
    (void)outcome.Send(topic->Publish(4));
    (void)outcome.Send(topic->Subscribe(tavrin::NoOp<int>()));
  })) << "a call made while closing waited instead of being refused";
  std::optional<tavrin::Error> published = RecvWithin(outcome);
  std::optional<tavrin::Error> subscribed = RecvWithin(outcome);
  ASSERT_TRUE(published && subscribed);
  ExpectClosedError(*published, "async topic publish: topic is closed");
  ExpectClosedError(*subscribed, "async topic subscribe: topic is closed");
  (void)release.Close();

  ASSERT_TRUE(ClosedWithin(hooks->closed)) << "onClose was not called";
  EXPECT_EQ(*delivered, (std::vector<int>{0, 1, 2, 3})) << "an accepted message was lost";
  EXPECT_FALSE(hooks->counts.TryRecv()) << "the refused subscription reached onSubscribe";
  EXPECT_EQ(hooks->closeCalls.load(), 1);
}

// What one thread does in sequence reaches the delivery task in that order,
// Subscribe and Publish alike: a subscriber gets the message its own thread
// publishes right after subscribing, and not one published right before. A
// subscription made before another thread publishes (its Subscribe returned
// before that Publish started) gets that message too.
TEST(AsyncTopic, CallsOfOneThreadKeepTheirOrderAcrossSubscribeAndPublish) {
  constexpr int kRounds = 200;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto hooks = std::make_shared<Hooks>();
  Defer guard{[cancel = cancel] { cancel(); }};
  struct Seen {
    std::vector<std::vector<int>> bySubscriber = std::vector<std::vector<int>>(kRounds);
  };
  auto seen = std::make_shared<Seen>();  // delivery task only until onClose
  auto topic = NewAsyncTopic<int>(ctx, WithOnClose([hooks] { (void)hooks->closed.Close(); }));
  for (int r = 0; r < kRounds; ++r) {
    // Published right before subscribing: not for this subscriber.
    ASSERT_FALSE(topic->Publish(-r - 1));
    ASSERT_FALSE(topic->Subscribe([seen, r](int m) {
      seen->bySubscriber[static_cast<std::size_t>(r)].push_back(m);
      return false;  // the first message it gets is the only one
    }));
    ASSERT_FALSE(topic->Publish(r));
  }
  // Each round waits for its message to be delivered, so the next
  // subscriber can only get its own round's message.
  auto got = kit::Channel<int>::Make(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_FALSE(topic->Subscribe([got](int m) {
      (void)got.Send(m);
      return false;
    }));
    std::thread other([&topic, r] { EXPECT_FALSE(topic->Publish(1000 + r)); });
    other.join();
    EXPECT_EQ(RecvWithin(got), 1000 + r)
        << "subscriber " << r << " before another thread's publish";
  }
  cancel();
  ASSERT_TRUE(ClosedWithin(hooks->closed));
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_EQ(seen->bySubscriber[static_cast<std::size_t>(r)], std::vector<int>{r})
        << "subscriber " << r << " on its own thread";
  }
}

// Subscribers that leave while others stay, in worked and random patterns
// (printed seed reproduces a failure): for the first message every
// subscriber is called once, in internal::deliverCompacting's documented
// order; the second reaches exactly the stayers, once each, in the places
// that compaction gave them; Stats and onSubscribe then count the stayers.
TEST(AsyncTopic, LeaversAreCalledOnceAndStayersKeepTheCompactedOrder) {
  std::vector<std::vector<bool>> patterns = {
      {},  // no subscriber
      {false},
      {{true, true, true}},
      {{false, true, true, true}},          // the first leaves
      {{true, true, true, false}},          // the last leaves
      {{true, false, true, false, true}},   // every other one
      {{false, false, false, false}},       // all leave
      {{true, false, false, false, true}},  // a run in the middle
      {{false, true, false, true, false, true, true, false}},
  };
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 150; ++round) {
    const int n = std::uniform_int_distribution<int>(1, 24)(rng);
    const double leaveRate = std::uniform_real_distribution<double>(0, 1)(rng);
    std::vector<bool> stays;
    for (int i = 0; i < n; ++i) stays.push_back(std::bernoulli_distribution(1 - leaveRate)(rng));
    patterns.push_back(std::move(stays));
  }

  for (std::size_t row = 0; row < patterns.size(); ++row) {
    const std::vector<bool>& stays = patterns[row];
    const int n = static_cast<int>(stays.size());
    SCOPED_TRACE("pattern " + std::to_string(row) + ", " + std::to_string(n) + " subscribers");

    // The model: the documented pass over a list of the subscribers' ids;
    // what it leaves in the list is the order of the second message.
    std::vector<int> modelFirst;
    std::vector<int> survivors;
    for (int i = 0; i < n; ++i) survivors.push_back(i);
    tavrin::internal::deliverCompacting(1, survivors, [&](const int& id, int) {
      modelFirst.push_back(id);
      return static_cast<bool>(stays[static_cast<std::size_t>(id)]);
    });

    auto hooks = std::make_shared<Hooks>();
    auto topic = NewAsyncTopic<int>(kit::Background(), Report(hooks));
    auto calls = std::make_shared<std::vector<std::pair<int, int>>>();  // (message, id)
    for (int i = 0; i < n; ++i) {
      const bool stay = stays[static_cast<std::size_t>(i)];
      ASSERT_FALSE(topic->Subscribe([calls, i, stay](int m) {
        calls->emplace_back(m, i);
        return m != 1 || stay;
      }));
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(RecvWithin(hooks->counts), i + 1);
    ASSERT_FALSE(topic->Publish(1));
    ASSERT_FALSE(topic->Publish(2));
    const auto stayers = static_cast<int64_t>(survivors.size());
    ASSERT_TRUE(tavrin::tests::Eventually([&] { return topic->Stats().delivered == 2; }));
    EXPECT_EQ(topic->Stats().subscribers, stayers) << "Stats counts the stayers";
    ASSERT_FALSE(topic->Subscribe(tavrin::NoOp<int>()));  // registered after both
    EXPECT_EQ(RecvWithin(hooks->counts), stayers + 1) << "onSubscribe counts the stayers";
    topic->Close();
    ASSERT_TRUE(ClosedWithin(hooks->closed));
    std::vector<int> first, second;
    for (const auto& [m, id] : *calls) (m == 1 ? first : second).push_back(id);
    EXPECT_EQ(first, modelFirst) << "first message: not every subscriber once, in order";
    EXPECT_EQ(second, survivors) << "second message: not exactly the stayers, in their places";
  }
}

// onSubscribe reports the size of the list right after each subscription,
// in order; a subscriber that left is no longer counted.
TEST(AsyncTopic, OnSubscribeCountsSubscribersInOrder) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};
  auto hooks = std::make_shared<Hooks>();
  auto topic = NewAsyncTopic<int>(ctx, Report(hooks));

  for (int i = 0; i < 10; ++i) ASSERT_FALSE(topic->Subscribe(tavrin::NoOp<int>()));
  std::vector<int64_t> counts;
  for (int i = 0; i < 10; ++i) counts.push_back(RecvWithin(hooks->counts).value_or(-1));
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  auto left = kit::Channel<kit::Empty>::Make(0);
  ASSERT_FALSE(topic->Subscribe([left](int) {
    (void)left.Close();
    return false;
  }));
  EXPECT_EQ(RecvWithin(hooks->counts), 11);
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_TRUE(ClosedWithin(left));
  ASSERT_FALSE(topic->Subscribe(tavrin::NoOp<int>()));
  EXPECT_EQ(RecvWithin(hooks->counts), 11) << "the subscriber that left is still counted";

  cancel();
  ASSERT_TRUE(ClosedWithin(hooks->closed));
  EXPECT_EQ(hooks->closeCalls.load(), 1);
}

// Options apply in order: of two hooks of the same kind the later one is used.
TEST(AsyncTopic, LaterOptionOverridesEarlierOne) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};
  auto hooks = std::make_shared<Hooks>();
  auto earlierClose = std::make_shared<std::atomic<int>>(0);
  auto earlierSubscribe = std::make_shared<std::atomic<int>>(0);
  std::vector<tavrin::AsyncTopicOption> later = Report(hooks);
  auto topic = NewAsyncTopic<int>(
      ctx, WithOnClose([earlierClose] { ++*earlierClose; }),
      WithOnSubscribe([earlierSubscribe](int64_t) { ++*earlierSubscribe; }), later[0], later[1]);

  ASSERT_FALSE(topic->Subscribe(tavrin::NoOp<int>()));
  EXPECT_EQ(RecvWithin(hooks->counts), 1) << "the later onSubscribe was not used";
  cancel();
  ASSERT_TRUE(ClosedWithin(hooks->closed)) << "the later onClose was not used";
  // Both hooks have had their only chance: the earlier ones were replaced.
  EXPECT_EQ(earlierClose->load(), 0);
  EXPECT_EQ(earlierSubscribe->load(), 0);
  EXPECT_EQ(hooks->closeCalls.load(), 1);
}

struct Quit : kit::TaskExit {};

// A kit::TaskExit thrown on the delivery task (by a subscriber or by
// onSubscribe) ends it quietly: onClose is called and the topic is closed, so
// a call made once onClose has been seen is refused.
TEST(AsyncTopic, TaskExitOnDeliveryTaskClosesTopicQuietly) {
  for (bool byHook : {false, true}) {
    SCOPED_TRACE(byHook ? "thrown by onSubscribe" : "thrown by a subscriber");
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    auto counts = kit::Channel<int64_t>::Make(8);
    auto closing = kit::Channel<kit::Empty>::Make(0);
    auto proceed = kit::Channel<kit::Empty>::Make(0);
    auto closeCalls = std::make_shared<std::atomic<int>>(0);
    Defer guard{[cancel = cancel, proceed] {
      (void)proceed.Close();
      cancel();
    }};
    auto delivered = std::make_shared<std::vector<int>>();

    auto topic = NewAsyncTopic<int>(ctx, WithOnSubscribe([byHook, counts](int64_t n) {
                                      if (byHook && n == 2) throw Quit{};
                                      (void)counts.Send(n);
                                    }),
                                    // Holds the delivery task until the test has made its calls.
                                    WithOnClose([closeCalls, closing, proceed] {
                                      closeCalls->fetch_add(1);
                                      (void)closing.Close();
                                      (void)proceed.Recv();
                                    }));
    ASSERT_FALSE(topic->Subscribe([delivered](int m) {
      delivered->push_back(m);
      if (m == 1) throw Quit{};
      return true;
    }));
    ASSERT_EQ(RecvWithin(counts), 1);
    if (byHook) {
      ASSERT_FALSE(topic->Subscribe(tavrin::NoOp<int>()));
    } else {
      ASSERT_FALSE(topic->Publish(0));
      ASSERT_FALSE(topic->Publish(1));
      (void)topic->Publish(2);  // races with the failure: may be refused or dropped
    }

    ASSERT_TRUE(ClosedWithin(closing)) << "onClose was not called";
    ExpectClosedError(topic->Publish(9), "async topic publish: topic is closed");
    ExpectClosedError(topic->Subscribe(tavrin::NoOp<int>()),
                      "async topic subscribe: topic is closed");
    (void)proceed.Close();

    EXPECT_EQ(closeCalls->load(), 1);
    EXPECT_EQ(*delivered, (byHook ? std::vector<int>{} : std::vector<int>{0, 1}));
  }
}

// Mistakes are refused at the call: an empty subscriber gets an error that
// says so and is never registered; an empty hook or option does nothing.
TEST(AsyncTopic, EmptySubscriberIsRefusedAndEmptyHooksDoNothing) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};
  auto topic = NewAsyncTopic<int>(ctx, WithOnClose(nullptr), WithOnSubscribe(nullptr),
                                  tavrin::WithOnFailure(nullptr), tavrin::AsyncTopicOption());

  for (tavrin::Error err :
       {topic->Subscribe(tavrin::Subscriber<int>()), topic->Subscribe(nullptr)}) {
    EXPECT_EQ(err.message(), "async topic subscribe: subscriber is empty");
    EXPECT_TRUE(kit::Is(err, tavrin::ErrEmptySubscriber));
    EXPECT_FALSE(kit::Is(err, tavrin::ErrTopicClosed));
  }
  // The topic still works: the refused subscribers were never registered, and
  // the empty onSubscribe runs for the real one.
  auto seen = kit::Channel<int>::Make(4);
  ASSERT_FALSE(topic->Subscribe([seen](int m) { return !seen.Send(m); }));
  for (int m = 0; m < 3; ++m) ASSERT_FALSE(topic->Publish(m));
  for (int m = 0; m < 3; ++m) EXPECT_EQ(RecvWithin(seen), m);
  cancel();  // the empty onClose runs on the delivery task
  EXPECT_TRUE(tavrin::tests::Eventually([&] { return bool(topic->Publish(9)); }));
}

// However onClose ends (here quietly, through a kit::TaskExit), the topic is
// marked drained: a running feed ends and the topic is freed.
TEST(AsyncTopic, OnCloseEndingQuietlyStillEndsFeedsAndFreesTopic) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};
  auto subscribed = kit::Channel<int64_t>::Make(1);
  auto topic = NewAsyncTopic<int>(
      ctx, WithOnSubscribe([subscribed](int64_t n) { (void)subscribed.Send(n); }),
      WithOnClose([] { throw Quit{}; }));
  std::weak_ptr<AsyncTopic<int>> weak = topic;
  auto fed = kit::Channel<int>::Make(4);
  auto feedEnded = kit::Channel<kit::Empty>::Make(0);
  kit::Go([seq = topic->Feed(), fed, feedEnded] {
    for (int v : seq) (void)fed.Send(v);
    (void)feedEnded.Close();
  });
  ASSERT_EQ(RecvWithin(subscribed), 1);
  ASSERT_FALSE(topic->Publish(7));
  EXPECT_EQ(RecvWithin(fed), 7);
  topic.reset();
  cancel();
  EXPECT_TRUE(ClosedWithin(feedEnded)) << "the feed kept waiting after onClose ended";
  EXPECT_TRUE(tavrin::tests::Eventually([&] { return weak.expired(); })) << "topic never freed";
}

// A subscriber that calls its own topic: while the topic is open the call is
// accepted and delivered; while it is closing (the close waits for a pending
// hand-off that needs this very delivery task) the call fails at once with the
// closed-topic error instead of waiting for good.
TEST(AsyncTopic, CallsFromItsOwnDeliveryTaskWhileClosingFailAtOnce) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto hooks = std::make_shared<Hooks>();
  auto entered = kit::Channel<kit::Empty>::Make(1);
  auto release = kit::Channel<kit::Empty>::Make(0);
  Defer guard{[cancel = cancel, release] {
    (void)release.Close();
    cancel();
  }};
  struct Seen {
    std::vector<int> delivered;
    tavrin::Error whileOpen, publishWhileClosing, subscribeWhileClosing;
  };
  auto seen = std::make_shared<Seen>();  // delivery task only until onClose
  auto topic = NewAsyncTopic<int>(ctx, Report(hooks));
  std::weak_ptr<AsyncTopic<int>> weak = topic;
  ASSERT_FALSE(topic->Subscribe([weak, seen, entered, release](int m) {
    seen->delivered.push_back(m);
    if (m != 0) return true;
    auto self = weak.lock();
    seen->whileOpen = self->Publish(50);
    (void)entered.Send({});
    (void)release.Recv();  // the test cancels meanwhile
    seen->publishWhileClosing = self->Publish(100);
    seen->subscribeWhileClosing = self->Subscribe(tavrin::NoOp<int>());
    return true;
  }));
  ASSERT_EQ(RecvWithin(hooks->counts), 1);
  ASSERT_FALSE(topic->Publish(0));
  ASSERT_TRUE(RecvWithin(entered));
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_FALSE(topic->Publish(2));  // waits as a pending hand-off: holds the close back
  cancel();
  (void)release.Close();

  ASSERT_TRUE(ClosedWithin(hooks->closed)) << "the topic hung in its close";
  EXPECT_FALSE(seen->whileOpen) << "a call from the delivery task while open was refused";
  ExpectClosedError(seen->publishWhileClosing, "async topic publish: topic is closed");
  ExpectClosedError(seen->subscribeWhileClosing, "async topic subscribe: topic is closed");
  std::sort(seen->delivered.begin(), seen->delivered.end());
  EXPECT_EQ(seen->delivered, (std::vector<int>{0, 1, 2, 50}));
  EXPECT_EQ(hooks->closeCalls.load(), 1);
}

// With WithOnFailure a subscriber that throws is removed, its failure goes
// to the hook on the delivery task, and every other subscriber still gets
// every message; an onSubscribe that throws is reported and the subscription
// stays.
TEST(AsyncTopic, OnFailureRemovesAThrowingSubscriberAndDeliveryGoesOn) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer guard{[cancel = cancel] { cancel(); }};
  auto failures = kit::Channel<std::string>::Make(8);
  auto counts = kit::Channel<int64_t>::Make(8);
  auto closed = kit::Channel<kit::Empty>::Make(0);
  auto topic = NewAsyncTopic<int>(ctx, WithOnSubscribe([counts](int64_t n) {
                                    (void)counts.Send(n);
                                    if (n == 2) throw std::runtime_error("onSubscribe at 2");
                                  }),
                                  tavrin::WithOnFailure([failures](std::exception_ptr e) {
                                    try {
                                      std::rethrow_exception(e);
                                    } catch (const std::exception& ex) {
                                      (void)failures.Send(ex.what());
                                    }
                                  }),
                                  WithOnClose([closed] { (void)closed.Close(); }));
  auto a = std::make_shared<std::vector<int>>();  // delivery task only until onClose
  auto b = std::make_shared<std::vector<int>>();
  auto c = std::make_shared<std::vector<int>>();
  auto record = [](std::shared_ptr<std::vector<int>> v) {
    return [v](int m) {
      v->push_back(m);
      return true;
    };
  };
  ASSERT_FALSE(topic->Subscribe(record(a)));
  ASSERT_FALSE(topic->Subscribe([b](int m) {
    b->push_back(m);
    if (m == 2) throw std::runtime_error("subscriber at 2");
    return true;
  }));
  ASSERT_FALSE(topic->Subscribe(record(c)));
  for (int64_t n = 1; n <= 3; ++n) ASSERT_TRUE(RecvWithin(counts)) << n;
  EXPECT_EQ(RecvWithin(failures), "onSubscribe at 2");
  for (int m = 0; m < 5; ++m) ASSERT_FALSE(topic->Publish(m));
  EXPECT_EQ(RecvWithin(failures), "subscriber at 2");
  cancel();
  ASSERT_TRUE(ClosedWithin(closed));
  const std::vector<int> all = {0, 1, 2, 3, 4};
  EXPECT_EQ(*a, all);
  EXPECT_EQ(*c, all);
  EXPECT_EQ(*b, (std::vector<int>{0, 1, 2})) << "the failed subscriber was called again";
  EXPECT_FALSE(failures.TryRecv());
}

// WithMaxPending bounds the backlog: once the limit of messages wait, Publish
// refuses with ErrTopicFull (that message is never delivered), PublishWait
// waits for room or for its own context, and nothing accepted is dropped.
TEST(AsyncTopic, MaxPendingRefusesWhenFullAndPublishWaitWaitsForRoom) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto entered = kit::Channel<kit::Empty>::Make(1);
  auto release = kit::Channel<kit::Empty>::Make(0);
  auto closed = kit::Channel<kit::Empty>::Make(0);
  Defer guard{[cancel = cancel, release] {
    (void)release.Close();
    cancel();
  }};
  auto counts = kit::Channel<int64_t>::Make(1);
  auto topic = NewAsyncTopic<int>(ctx, tavrin::WithMaxPending(2),
                                  WithOnSubscribe([counts](int64_t n) { (void)counts.Send(n); }),
                                  WithOnClose([closed] { (void)closed.Close(); }));
  auto delivered = std::make_shared<std::vector<int>>();  // delivery task only until onClose
  ASSERT_FALSE(topic->Subscribe([delivered, entered, release](int m) {
    delivered->push_back(m);
    if (m == 0) {
      (void)entered.Send({});
      (void)release.Recv();
    }
    return true;
  }));
  ASSERT_TRUE(RecvWithin(counts));
  ASSERT_FALSE(topic->Publish(0));
  ASSERT_TRUE(RecvWithin(entered));  // 0 is being delivered: it no longer counts
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_FALSE(topic->Publish(2));
  tavrin::Error full = topic->Publish(3);
  EXPECT_EQ(full.message(), "async topic publish: topic is full");
  EXPECT_TRUE(kit::Is(full, tavrin::ErrTopicFull));

  auto [waitCtx, stopWaiting] = kit::WithCancel(kit::Background());
  stopWaiting();
  tavrin::Error gaveUp = topic->PublishWait(waitCtx, 3);
  EXPECT_TRUE(kit::Is(gaveUp, kit::ErrCanceled)) << gaveUp.message();

  auto released = std::make_shared<std::atomic<bool>>(false);
  auto waited = kit::Channel<tavrin::Error>::Make(1);
  kit::Go([topic, released, waited] {
    tavrin::Error err = topic->PublishWait(kit::Background(), 4);
    EXPECT_TRUE(released->load()) << "PublishWait returned while the topic was full";
    (void)waited.Send(err);
  });
  kit::Sleep(std::chrono::milliseconds(20));  // lets PublishWait start waiting; not relied on
  released->store(true);
  (void)release.Close();
  std::optional<tavrin::Error> w = RecvWithin(waited);
  ASSERT_TRUE(w) << "PublishWait never returned";
  EXPECT_FALSE(*w) << w->message();

  cancel();
  ASSERT_TRUE(ClosedWithin(closed));
  EXPECT_EQ(*delivered, (std::vector<int>{0, 1, 2, 4}));
}

// Any other exception leaves the delivery task and ends the process, after
// onClose has been called.
void FailOnDeliveryTask() {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto subscribed = kit::Channel<kit::Empty>::Make(0);
  auto closed = kit::Channel<kit::Empty>::Make(0);
  auto topic =
      NewAsyncTopic<int>(ctx, WithOnSubscribe([subscribed](int64_t) { (void)subscribed.Close(); }),
                         WithOnClose([closed] {
                           std::fputs("onClose ran\n", stderr);
                           (void)closed.Close();
                         }));
  (void)topic->Subscribe([](int) -> bool { throw std::runtime_error("subscriber blew up"); });
  if (!ClosedWithin(subscribed)) return;
  (void)topic->Publish(1);
  if (!ClosedWithin(closed)) return;
  kit::Sleep(kPatience);  // the process ends meanwhile; returning fails the death test
}

TEST(AsyncTopicDeathTest, OtherExceptionOnDeliveryTaskEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(FailOnDeliveryTask(), "onClose ran.*subscriber blew up");
}

// The topic holds only its AfterDone registration on the context: that is
// enough for the context's deadline to close the topic.
TEST(AsyncTopic, DroppedDeadlineContextStillClosesTheTopic) {
  auto hooks = std::make_shared<Hooks>();
  auto topic = NewAsyncTopic<int>(
      kit::WithTimeout(kit::Background(), std::chrono::milliseconds(50)).first, Report(hooks));
  ASSERT_TRUE(ClosedWithin(hooks->closed)) << "onClose was not called";
  ExpectClosedError(topic->Publish(1), "async topic publish: topic is closed");
  EXPECT_EQ(hooks->closeCalls.load(), 1);
}

}  // namespace
