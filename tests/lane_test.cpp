// Lanes: a slow or stuck subscriber in a lane does not hold the others; each
// overflow policy does what it says, counts every drop and reports an
// episode once; the close waits for lanes, or drops what they hold past its
// bound; a Feed with a lane can be held without stopping the topic; and
// every lane's accounting is exact under concurrent publishers.
#include "tavrin/lane.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::LaneOptions;
using tavrin::NewAsyncTopic;
using tavrin::Overflow;
using tavrin::TopicStats;
using tavrin::WithLane;
using tavrin::tests::CloseAndDrain;
using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

// What one subscriber got, from any thread, and a subscriber that records it.
template <class T>
struct Record {
  std::mutex mu;
  std::vector<T> got;
  std::vector<T> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  void Add(const T& v) {
    std::lock_guard lock(mu);
    got.push_back(v);
  }
  auto Fn() {
    return [this](const T& v) {
      Add(v);
      return true;
    };
  }
};

// A subscriber that records what it got and holds each call until the gate
// is closed (the first call reports that it has started).
struct Stuck : Record<int64_t> {
  kit::Channel<kit::Empty> gate = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<kit::Empty> entered = kit::Channel<kit::Empty>::Make(1);
  auto Fn() {
    return [this](int64_t v) {
      (void)entered.TrySend({});
      (void)gate.Recv();
      Add(v);
      return true;
    };
  }
};

TEST(Lane, AStuckSubscriberInALaneDoesNotHoldTheOthers) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  Stuck stuck;
  ASSERT_FALSE(topic->Subscribe(stuck.Fn(), WithLane(1000)));
  auto fast = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(topic->Subscribe([fast](int64_t) {
    fast->fetch_add(1);
    return true;
  }));
  for (int64_t i = 0; i < 100; ++i) ASSERT_FALSE(topic->Publish(i));
  EXPECT_TRUE(Eventually([&] { return fast->load() == 100; }))
      << "the fast subscriber got " << fast->load() << " of 100";
  (void)stuck.gate.Close();
  ASSERT_TRUE(CloseAndDrain(topic));
  std::vector<int64_t> want(100);
  for (int64_t i = 0; i < 100; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(stuck.Got(), want) << "a lane keeps its subscriber's order";
}

// The delivery task hands messages to lanes a batch at a time. Whatever
// on that task may wait for a lane must not wait for one that has not been
// handed its part yet: a subscriber without a lane waiting for a lane's
// delivery of the same message, and a lane full under kWait whose
// subscriber waits for another lane's.
TEST(Lane, WhatWaitsOnTheDeliveryTaskForALaneGetsItsDelivery) {
  struct Case {
    const char* name;
    bool waiterInALane;
  };
  for (const Case c : {Case{"a subscriber without a lane", false},
                       Case{"a full lane that waits for room", true}}) {
    SCOPED_TRACE(c.name);
    auto topic = NewAsyncTopic<int64_t>(kit::Background());
    auto seen = std::make_shared<std::atomic<int64_t>>(-1);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    ASSERT_FALSE(topic->Subscribe(
        [seen](int64_t v) {
          seen->store(v);
          return true;
        },
        WithLane(1000)));
    auto waiter = [seen, stalled](int64_t v) {
      if (!Eventually([&] { return seen->load() >= v; })) stalled->store(true);
      return true;
    };
    if (c.waiterInALane) {
      ASSERT_FALSE(topic->Subscribe(waiter, WithLane(1, Overflow::kWait)));
    } else {
      ASSERT_FALSE(topic->Subscribe(waiter));
    }
    for (int64_t i = 0; i < 50; ++i) ASSERT_FALSE(topic->Publish(i));
    ASSERT_TRUE(CloseAndDrain(topic));
    EXPECT_FALSE(stalled->load()) << "the waiter never saw the lane's delivery";
    EXPECT_EQ(seen->load(), 49);
  }
}

struct OverflowCase {
  const char* name;
  Overflow overflow;
  std::vector<int64_t> got;
  uint64_t accepted, overflowDrops, endedDrops;
  int episodes;
};

TEST(Lane, EachOverflowPolicyDoesWhatItSaysAndCountsEveryDrop) {
  const std::vector<OverflowCase> cases = {
      {"wait", Overflow::kWait, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0, 0, 0},
      {"drop newest", Overflow::kDropNewest, {0, 1, 2, 3, 4}, 10, 5, 0, 1},
      {"drop oldest", Overflow::kDropOldest, {0, 6, 7, 8, 9}, 10, 5, 0, 1},
      {"end", Overflow::kEnd, {0}, 6, 0, 5, 0},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto episodes = std::make_shared<std::atomic<int>>(0);
    auto topic = NewAsyncTopic<int64_t>(
        kit::Background(),
        tavrin::WithOnSlowSubscriber([episodes](const tavrin::SlowSubscriber& s) {
          EXPECT_EQ(s.subscription, 1u);
          EXPECT_EQ(s.dropped, 1u);  // the first drop of the episode
          episodes->fetch_add(1);
        }));
    Stuck stuck;
    ASSERT_FALSE(topic->Subscribe(stuck.Fn(), WithLane(4, c.overflow)));
    ASSERT_FALSE(topic->Publish(0));
    ASSERT_TRUE(RecvWithin(stuck.entered).has_value());  // 0 is in the call: the queue is empty
    for (int64_t i = 1; i < 10; ++i) ASSERT_FALSE(topic->Publish(i));
    if (c.overflow != Overflow::kWait) {
      // The delivery task offered everything: wait until it has.
      ASSERT_TRUE(Eventually([&] { return topic->Stats().delivered == 10; }));
    }
    (void)stuck.gate.Close();
    ASSERT_TRUE(CloseAndDrain(topic));
    EXPECT_EQ(stuck.Got(), c.got);
    const TopicStats s = topic->Stats();
    ASSERT_EQ(s.lanes.size(), 1u);
    const tavrin::LaneStats& l = s.lanes[0];
    EXPECT_EQ(l.accepted, c.accepted);
    EXPECT_EQ(l.delivered, c.got.size());
    EXPECT_EQ(l.dropped.overflow, c.overflowDrops);
    EXPECT_EQ(l.dropped.laneEnded, c.endedDrops);
    EXPECT_EQ(l.pending, 0);
    EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total());
    EXPECT_LE(l.highWater, 4);
    EXPECT_EQ(episodes->load(), c.episodes);
    EXPECT_EQ(l.ended, c.overflow == Overflow::kEnd);
  }
}

TEST(Lane, ADropEpisodeIsReportedOnceUntilTheLaneHadRoomAgain) {
  auto episodes = std::make_shared<std::atomic<int>>(0);
  auto topic = NewAsyncTopic<int64_t>(
      kit::Background(), tavrin::WithOnSlowSubscriber([episodes](const tavrin::SlowSubscriber&) {
        episodes->fetch_add(1);
      }));
  auto tokens = kit::Channel<kit::Empty>::Make(100);
  auto entered = kit::Channel<int64_t>::Make(100);
  ASSERT_FALSE(topic->Subscribe(
      [tokens, entered](int64_t v) {
        (void)entered.Send(v);
        (void)tokens.Recv();  // one call per token
        return true;
      },
      WithLane(2)));
  // Each episode: one message in the call, two queued, the rest dropped.
  for (int64_t base : {int64_t{0}, int64_t{20}}) {
    ASSERT_FALSE(topic->Publish(base));
    ASSERT_EQ(RecvWithin(entered), std::optional<int64_t>(base));
    for (int64_t i = base + 1; i < base + 20; ++i) ASSERT_FALSE(topic->Publish(i));
    ASSERT_TRUE(Eventually([&] { return topic->Stats().delivered == uint64_t(base + 20); }));
    EXPECT_EQ(episodes->load(), base == 0 ? 1 : 2) << "17 drops, one report per episode";
    // Room again: the call and the two queued end.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(tokens.Send({}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(RecvWithin(entered).has_value());
    ASSERT_TRUE(Eventually(
        [&] { return topic->Stats().lanes[0].delivered == uint64_t(base / 20 * 3 + 3); }));
  }
  (void)tokens.Close();
  ASSERT_TRUE(CloseAndDrain(topic));
  const tavrin::LaneStats l = topic->Stats().lanes[0];
  EXPECT_EQ(l.accepted, 40u);
  EXPECT_EQ(l.delivered, 6u);
  EXPECT_EQ(l.dropped.overflow, 34u);
  EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total());
}

TEST(Lane, TheCloseWaitsForLanesToDeliverWhatTheyHold) {
  auto closed = kit::Channel<kit::Empty>::Make(1);
  auto topic = NewAsyncTopic<int64_t>(kit::Background(),
                                      tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  Stuck stuck;
  ASSERT_FALSE(topic->Subscribe(stuck.Fn(), WithLane(100)));
  for (int64_t i = 0; i < 10; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(RecvWithin(stuck.entered).has_value());
  topic->Close();
  EXPECT_FALSE(closed.TryRecv().has_value()) << "onClose ran while a lane still held messages";
  EXPECT_FALSE(topic->Drained());
  (void)stuck.gate.Close();
  ASSERT_TRUE(RecvWithin(closed).has_value());
  EXPECT_EQ(stuck.Got().size(), 10u);
  EXPECT_TRUE(Eventually([&] { return topic->Drained(); }));
}

TEST(Lane, PastTheCloseBoundWhatLanesHoldIsDroppedAndOnCloseRuns) {
  auto closed = kit::Channel<kit::Empty>::Make(1);
  auto topic = NewAsyncTopic<int64_t>(kit::Background(),
                                      tavrin::WithCloseTimeout(std::chrono::milliseconds(20)),
                                      tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  Stuck stuck;
  ASSERT_FALSE(topic->Subscribe(stuck.Fn(), WithLane(100)));
  for (int64_t i = 0; i < 10; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(RecvWithin(stuck.entered).has_value());
  topic->Close();
  ASSERT_TRUE(RecvWithin(closed).has_value()) << "the close's bound did not end the wait";
  // The call still running finishes on its own and gets nothing more.
  (void)stuck.gate.Close();
  ASSERT_TRUE(Eventually([&] { return stuck.Got().size() == 1; }));
  const tavrin::LaneStats l = topic->Stats().lanes[0];
  EXPECT_EQ(l.dropped.closeTimeout, 9u);
  EXPECT_TRUE(Eventually([&] { return topic->Stats().lanes[0].delivered == 1; }));
  EXPECT_EQ(stuck.Got(), std::vector<int64_t>{0});
}

TEST(Lane, AHeldFeedWithALaneDoesNotStopTheTopic) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  auto feed = topic->Feed(WithLane(8));  // held, never iterated
  auto other = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(topic->Subscribe([other](int64_t) {
    other->fetch_add(1);
    return true;
  }));
  for (int64_t i = 0; i < 100; ++i) ASSERT_FALSE(topic->Publish(i));
  EXPECT_TRUE(Eventually([&] { return other->load() == 100; })) << other->load() << " of 100";
  int64_t next = 0;
  for (int64_t v : feed) {  // what the feed's lane kept, in order: 0 first
    EXPECT_EQ(v, next);
    if (++next == 1) break;
  }
  ASSERT_TRUE(CloseAndDrain(topic));
}

TEST(Lane, ACapacityOfZeroOrLessIsRefusedAtTheCall) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  for (int64_t cap : {int64_t{0}, int64_t{-1}}) {
    EXPECT_TRUE(kit::Is(topic->Subscribe([](int64_t) { return true; }, WithLane(cap)),
                        tavrin::ErrInvalidLane));
    auto [sub, err] = topic->Connect([](int64_t) { return true; }, WithLane(cap));
    EXPECT_TRUE(kit::Is(err, tavrin::ErrInvalidLane));
    EXPECT_FALSE(sub);
  }
  EXPECT_TRUE(topic->Stats().lanes.empty());
  ASSERT_TRUE(CloseAndDrain(topic));
}

TEST(Lane, UnsubscribeWaitsForTheLanesRunningCallOnly) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  Stuck stuck;
  auto [sub, err] = topic->Connect(stuck.Fn(), WithLane(16));
  ASSERT_FALSE(err);
  for (int64_t i = 0; i < 5; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(RecvWithin(stuck.entered).has_value());
  std::size_t gotWhenItReturned = 0;
  std::thread t([&] {
    sub.Unsubscribe();
    gotWhenItReturned = stuck.Got().size();
  });
  (void)stuck.gate.Close();  // the running call returns: Unsubscribe may return
  t.join();
  EXPECT_GE(gotWhenItReturned, 1u) << "Unsubscribe returned while the call ran";
  ASSERT_TRUE(CloseAndDrain(topic));
  EXPECT_EQ(stuck.Got().size(), gotWhenItReturned) << "a call after Unsubscribe returned";
  const tavrin::LaneStats l = topic->Stats().lanes[0];
  EXPECT_EQ(l.pending, 0);
  EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total());
}

template <class T>
T Numbered(int64_t i) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(40, 'm') + std::to_string(i);  // on the heap, for the address sanitizer
  } else {
    return i;
  }
}

// A topic stores each message once for all its lanes, in runs of a few
// hundred, and offers each lane a stretch of a run at a time. Subscriptions
// made between publishes of one thread (with and without a lane), each
// stretch crossing runs: every subscriber gets exactly what was published
// after its Subscribe, in order, whatever the message type.
template <class T>
class LaneJoin : public ::testing::Test {};
using JoinTypes = ::testing::Types<int64_t, std::string>;
TYPED_TEST_SUITE(LaneJoin, JoinTypes);

TYPED_TEST(LaneJoin, EachSubscriberGetsExactlyWhatCameAfterItsSubscribe) {
  using T = TypeParam;
  constexpr int64_t kStretch = 700;  // more than two runs
  auto topic = NewAsyncTopic<T>(kit::Background());
  Record<T> lanes[3];
  Record<T> direct;
  int64_t next = 0;
  const auto publish = [&] {
    for (int64_t end = next + kStretch; next != end; ++next) {
      ASSERT_FALSE(topic->Publish(Numbered<T>(next)));
    }
  };
  ASSERT_FALSE(topic->Subscribe(lanes[0].Fn(), WithLane()));
  publish();
  ASSERT_FALSE(topic->Subscribe(lanes[1].Fn(), WithLane(64, Overflow::kWait)));
  publish();
  ASSERT_FALSE(topic->Subscribe(direct.Fn()));
  publish();
  ASSERT_FALSE(topic->Subscribe(lanes[2].Fn(), WithLane()));
  publish();
  ASSERT_TRUE(CloseAndDrain(topic));
  const auto want = [&](int64_t from) {
    std::vector<T> w;
    for (int64_t i = from; i != next; ++i) w.push_back(Numbered<T>(i));
    return w;
  };
  EXPECT_EQ(lanes[0].Got(), want(0));
  EXPECT_EQ(lanes[1].Got(), want(kStretch));
  EXPECT_EQ(direct.Got(), want(2 * kStretch));
  EXPECT_EQ(lanes[2].Got(), want(3 * kStretch));
  for (const tavrin::LaneStats& l : topic->Stats().lanes) {
    EXPECT_EQ(l.accepted, l.delivered);
    EXPECT_EQ(l.pending, 0);
  }
}

// Publishers on several threads, lanes of every policy (slow and fast),
// closes in the middle: every lane's counts add up exactly, and each lane's
// subscriber sees its messages in each publisher's order.
TEST(LaneStress, AccountingIsExactPerLaneUnderConcurrentPublishers) {
  for (int round = 0; round < 10; ++round) {
    auto topic = NewAsyncTopic<int64_t>(kit::Background());
    constexpr int kPublishers = 3;
    constexpr int64_t kEach = 2000;
    struct Seen {
      std::vector<int64_t> last = std::vector<int64_t>(kPublishers, -1);
      std::atomic<bool> inOrder{true};
    };
    std::vector<std::shared_ptr<Seen>> seen;
    const Overflow policies[] = {Overflow::kWait, Overflow::kDropNewest, Overflow::kDropOldest,
                                 Overflow::kEnd};
    for (int i = 0; i < 8; ++i) {
      auto s = std::make_shared<Seen>();
      seen.push_back(s);
      const bool slow = i % 2 == 1;
      ASSERT_FALSE(topic->Subscribe(
          [s, slow](int64_t v) {
            const auto p = static_cast<std::size_t>(v / kEach);
            if (v <= s->last[p]) s->inOrder.store(false);
            s->last[p] = v;
            if (slow) std::this_thread::yield();
            return true;
          },
          WithLane(16 + 16 * i, policies[i % 4])));
    }
    {
      std::vector<std::jthread> publishers;
      for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&topic, p, round] {
          for (int64_t i = 0; i < kEach; ++i) {
            if (topic->Publish(p * kEach + i)) return;  // closed: the rest is refused
            if (round % 2 == 1 && p == 0 && i == kEach / 2) topic->Close();
          }
        });
      }
    }
    ASSERT_TRUE(CloseAndDrain(topic));
    const TopicStats s = topic->Stats();
    ASSERT_EQ(s.lanes.size(), 8u);
    for (const tavrin::LaneStats& l : s.lanes) {
      EXPECT_EQ(l.pending, 0);
      EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total()) << "lane " << l.subscription;
      EXPECT_LE(l.accepted, s.delivered);
    }
    for (const auto& sn : seen) EXPECT_TRUE(sn->inOrder.load());
  }
}

}  // namespace
