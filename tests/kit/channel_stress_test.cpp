// Channels and the multi-way wait under load, with exact accounting: many
// senders and receivers, every way to send and receive (parked, multi-way,
// continuation, multi-way continuation), the channels closed midway by two
// racing closers. Every value is unique, so the test can tell, for each one:
// received at most once; exactly once if its send succeeded, never if its send
// reported ErrSendOnClosed; nothing after a receiver saw the channel closed
// and drained; each channel's first Close succeeds and the other fails.
//
// Bounded by counts, not by time: what is asserted does not depend on how the
// threads interleave, only how much of the traffic precedes the close.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/error.hpp"

namespace kit = tavrin::kit;

namespace {

using tavrin::tests::FinishesWithin;

constexpr int kChannels = 3;
constexpr int kPerKind = 2;  // senders, and receivers, of each kind
constexpr int kValuesPerSender = 1000;

enum class Way { kParked, kSelect, kAsync, kSelectAsync };
constexpr Way kWays[] = {Way::kParked, Way::kSelect, Way::kAsync, Way::kSelectAsync};
constexpr int kSenders = kPerKind * 4;
constexpr int kReceivers = kPerKind * 4;
constexpr int kValues = kSenders * kValuesPerSender;

Way WayOf(int index) { return kWays[index / kPerKind]; }

// Outcome of a send, as its sender saw it.
enum Sent : uint8_t { kUnresolved, kTaken, kRefused };

// One round: the channels, what each sender and receiver saw, and when to
// close. Owned by a shared_ptr so that a round that hangs (a bug) can be left
// behind by the test.
struct Round {
  explicit Round(std::size_t capacity, int64_t closeAfter) : closeAfter(closeAfter) {
    for (int c = 0; c < kChannels; ++c) chans.push_back(kit::Channel<int>::Make(capacity));
  }

  std::vector<kit::Channel<int>> chans;
  const int64_t closeAfter;  // the closers start once this many were received
  std::atomic<int64_t> receivedSoFar{0};
  std::vector<Sent> sent = std::vector<Sent>(kValues, kUnresolved);  // by value; one writer each
  std::vector<std::vector<int>> got = std::vector<std::vector<int>>(kReceivers);
  std::vector<std::vector<bool>> closeOk =
      std::vector<std::vector<bool>>(2, std::vector<bool>(kChannels));

  void Resolve(int v, const kit::Error& err) {
    EXPECT_EQ(sent[v], kUnresolved) << "value " << v << " resolved twice";
    if (err) {
      EXPECT_TRUE(kit::Is(err, kit::ErrSendOnClosed)) << err.message();
    }
    sent[v] = err ? kRefused : kTaken;
  }

  void Received(int r, int v) {
    got[r].push_back(v);
    receivedSoFar.fetch_add(1, std::memory_order_relaxed);
  }
};

// A channel that reported closed to a receive is drained for good.
void ExpectDrainedForGood(const kit::Channel<int>& ch) {
  bool closed = false;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt) << "a value after close and drain";
  EXPECT_TRUE(closed);
  EXPECT_EQ(ch.Recv(), std::nullopt) << "a value after close and drain";
}

void Send(Round& rd, int s) {
  const int first = s * kValuesPerSender;
  const kit::Channel<int>& ch = rd.chans[static_cast<std::size_t>(s % kChannels)];
  switch (WayOf(s)) {
    case Way::kParked: {
      bool refused = false;
      for (int v = first; v < first + kValuesPerSender; ++v) {
        kit::Error err = ch.Send(v);
        EXPECT_TRUE(!refused || err) << "a send succeeded after one was refused";
        refused = refused || err;
        rd.Resolve(v, err);
      }
      break;
    }
    case Way::kSelect:
      for (int v = first; v < first + kValuesPerSender; ++v) {
        int handled = 0;
        auto h = [&](kit::Error err) {
          ++handled;
          rd.Resolve(v, err);
        };
        (void)kit::Select(kit::OnSend(rd.chans[0], v, h), kit::OnSend(rd.chans[1], v, h),
                          kit::OnSend(rd.chans[2], v, h));
        EXPECT_EQ(handled, 1);
      }
      break;
    case Way::kAsync: {
      // Every send is started at once; their continuations report here.
      auto replies = kit::Channel<std::pair<int, kit::Error>>::Make(kValuesPerSender);
      for (int v = first; v < first + kValuesPerSender; ++v) {
        ch.SendAsync(v, [replies, v](kit::Error err) { (void)replies.Send({v, err}); });
      }
      for (int i = 0; i < kValuesPerSender; ++i) {
        auto reply = replies.Recv();
        ASSERT_TRUE(reply);
        rd.Resolve(reply->first, reply->second);
      }
      break;
    }
    case Way::kSelectAsync: {
      // One at a time, as a task written in continuations would.
      auto replies = kit::Channel<std::pair<int, kit::Error>>::Make(1);
      for (int v = first; v < first + kValuesPerSender; ++v) {
        auto h = [replies, v](kit::Error err) { (void)replies.Send({v, err}); };
        kit::SelectAsync([](std::size_t) {}, kit::OnSend(rd.chans[0], v, h),
                         kit::OnSend(rd.chans[1], v, h), kit::OnSend(rd.chans[2], v, h));
        auto reply = replies.Recv();
        ASSERT_TRUE(reply);
        rd.Resolve(reply->first, reply->second);
      }
      break;
    }
  }
}

void Receive(Round& rd, int r) {
  const kit::Channel<int>& ch = rd.chans[static_cast<std::size_t>(r % kChannels)];
  // A multi-way receiver drops each channel (to nil) once it saw it closed.
  std::vector<kit::Channel<int>> open = rd.chans;
  auto closedOne = [&](std::size_t i) {
    ExpectDrainedForGood(open[i]);
    open[i] = kit::Channel<int>();
  };
  auto anyOpen = [&] {
    for (const auto& c : open) {
      if (c) return true;
    }
    return false;
  };
  using Reply = std::pair<std::size_t, std::optional<int>>;
  auto replies = kit::Channel<Reply>::Make(1);
  switch (WayOf(r)) {
    case Way::kParked:
      while (std::optional<int> v = ch.Recv()) rd.Received(r, *v);
      ExpectDrainedForGood(ch);
      break;
    case Way::kSelect:
      while (anyOpen()) {
        std::optional<int> v;
        auto h = [&](std::optional<int> got) { v = got; };
        std::size_t i =
            kit::Select(kit::OnRecv(open[0], h), kit::OnRecv(open[1], h), kit::OnRecv(open[2], h));
        if (v) {
          rd.Received(r, *v);
        } else {
          closedOne(i);
        }
      }
      break;
    case Way::kAsync:
      for (;;) {
        ch.RecvAsync([replies](std::optional<int> v) { (void)replies.Send({0, v}); });
        auto reply = replies.Recv();
        ASSERT_TRUE(reply);
        if (!reply->second) break;
        rd.Received(r, *reply->second);
      }
      ExpectDrainedForGood(ch);
      break;
    case Way::kSelectAsync:
      while (anyOpen()) {
        auto h = [replies](std::size_t i) {
          return [replies, i](std::optional<int> v) { (void)replies.Send({i, v}); };
        };
        kit::SelectAsync([](std::size_t) {}, kit::OnRecv(open[0], h(0)), kit::OnRecv(open[1], h(1)),
                         kit::OnRecv(open[2], h(2)));
        auto reply = replies.Recv();
        ASSERT_TRUE(reply);
        if (reply->second) {
          rd.Received(r, *reply->second);
        } else {
          closedOne(reply->first);
        }
      }
      break;
  }
}

void CloseAll(Round& rd, int closer) {
  while (rd.receivedSoFar.load(std::memory_order_relaxed) < rd.closeAfter) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (int c = 0; c < kChannels; ++c) {
    kit::Error err = rd.chans[static_cast<std::size_t>(c)].Close();
    if (err) {
      EXPECT_TRUE(kit::Is(err, kit::ErrCloseOfClosed)) << err.message();
    }
    rd.closeOk[static_cast<std::size_t>(closer)][static_cast<std::size_t>(c)] = !err;
  }
}

void RunRound(const std::shared_ptr<Round>& rd) {
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) threads.emplace_back([rd, s] { Send(*rd, s); });
  for (int r = 0; r < kReceivers; ++r) threads.emplace_back([rd, r] { Receive(*rd, r); });
  for (int c = 0; c < 2; ++c) threads.emplace_back([rd, c] { CloseAll(*rd, c); });
  for (auto& t : threads) t.join();
}

class KitChannelStress : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KitChannelStress, EveryValueAccountedForAcrossAMidwayClose) {
  const std::size_t capacity = GetParam();
  // Close at once, at each quarter of the way, and once everything arrived.
  for (int64_t closeAfter : {int64_t{0}, int64_t{kValues / 4}, int64_t{kValues / 2},
                             int64_t{3 * kValues / 4}, int64_t{kValues}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity) + ", close after " +
                 std::to_string(closeAfter) + " values");
    auto rd = std::make_shared<Round>(capacity, closeAfter);
    ASSERT_TRUE(FinishesWithin([rd] { RunRound(rd); })) << "the round hung";

    std::vector<int> times(kValues, 0);
    for (int r = 0; r < kReceivers; ++r) {
      for (int v : rd->got[static_cast<std::size_t>(r)]) ++times[static_cast<std::size_t>(v)];
      // Values one sender sent in sequence on one channel arrive in order.
      std::vector<int> last(kSenders, -1);
      for (int v : rd->got[static_cast<std::size_t>(r)]) {
        const int s = v / kValuesPerSender;
        if (WayOf(s) != Way::kParked && WayOf(s) != Way::kAsync) continue;
        EXPECT_LT(last[static_cast<std::size_t>(s)], v) << "receiver " << r << " out of order";
        last[static_cast<std::size_t>(s)] = v;
      }
    }
    int64_t taken = 0;
    for (int v = 0; v < kValues; ++v) {
      const Sent outcome = rd->sent[static_cast<std::size_t>(v)];
      ASSERT_NE(outcome, kUnresolved) << "the send of " << v << " never completed";
      const int expected = outcome == kTaken ? 1 : 0;
      ASSERT_EQ(times[static_cast<std::size_t>(v)], expected)
          << "value " << v << (outcome == kTaken ? " was taken" : " was refused");
      taken += expected;
    }
    EXPECT_GE(taken, closeAfter);
    for (int c = 0; c < kChannels; ++c) {
      EXPECT_NE(rd->closeOk[0][static_cast<std::size_t>(c)],
                rd->closeOk[1][static_cast<std::size_t>(c)])
          << "channel " << c << ": exactly one Close succeeds";
      ExpectDrainedForGood(rd->chans[static_cast<std::size_t>(c)]);
      // A continuation on a drained channel completes at once, here.
      std::optional<std::optional<int>> late;
      rd->chans[static_cast<std::size_t>(c)].RecvAsync([&](std::optional<int> v) { late = v; });
      ASSERT_TRUE(late) << "the receive on a drained channel did not complete at once";
      EXPECT_EQ(*late, std::nullopt);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, KitChannelStress, ::testing::Values(0, 1, 64),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Capacity" + std::to_string(info.param);
                         });

}  // namespace
