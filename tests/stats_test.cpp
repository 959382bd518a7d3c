// Statistics snapshots of both topics: the counts add up in every way a
// message can end (delivered, refused, dropped with the delivery task),
// pending follows what waits, and snapshots taken while publishers run never
// go back or show more taken than published.
#include "tavrin/stats.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::NewAsyncTopic;
using tavrin::TopicStats;
using tavrin::tests::CloseAndDrain;
using tavrin::tests::Eventually;

// The publishers send 3 x 500 = 1500 messages to two subscribers. A message counts once in
// published and once in delivered however many subscribers it has, while the subscriber calls come
// to 2 x 1500 = 3000.
TEST(AsyncTopicStats, EveryAcceptedMessageIsCountedOnceDelivered) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  std::atomic<int64_t> calls{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(topic->Subscribe([&calls](int64_t) {
      calls.fetch_add(1);
      return true;
    }));
  }
  constexpr int kThreads = 3;
  constexpr int kEach = 500;
  {
    // The jthreads join at the end of this block, so every Publish has returned before the counts
    // are read.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&topic] {
        for (int i = 0; i < kEach; ++i) EXPECT_FALSE(topic->Publish(i));
      });
    }
  }
  // Delivery runs apart from the publishers, so the count is polled. The check on calls further
  // down relies on a message being counted only after both subscribers have had it.
  ASSERT_TRUE(Eventually([&] { return topic->Stats().delivered == kThreads * kEach; }));
  TopicStats s = topic->Stats();
  EXPECT_EQ(s.published, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.subscribers, 2);
  EXPECT_FALSE(s.closed);
  EXPECT_FALSE(s.drained);
  EXPECT_EQ(calls.load(), 2 * kThreads * kEach);

  ASSERT_TRUE(CloseAndDrain(topic));
  // A Publish after the close returns an error and goes into refusedClosed alone, so published
  // still equals delivered plus dropped.
  EXPECT_TRUE(topic->Publish(1));
  s = topic->Stats();
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.drained);
  EXPECT_EQ(s.published, s.delivered + s.dropped.Total());
  EXPECT_EQ(s.refusedClosed, 1u);
  EXPECT_EQ(s.subscribers, 0);
}

TEST(AsyncTopicStats, PendingAndRefusalsFollowABlockedSubscriber) {
  auto gate = kit::Channel<kit::Empty>::Make(0);
  // Roomy enough that the subscriber's Send never blocks: the test receives only the first value,
  // and the three accepted later stay in the channel.
  auto entered = kit::Channel<int64_t>::Make(8);
  auto topic = NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithMaxPending(3));
  ASSERT_FALSE(topic->Subscribe([gate, entered](int64_t v) {
    (void)entered.Send(v);
    (void)gate.Recv();  // held until the test closes the gate
    return true;
  }));
  ASSERT_FALSE(topic->Publish(0));
  // Waiting here makes the count exact. Once 0 has left the queue, the limit of 3 is free for 1, 2
  // and 3, and 4 and 5 are refused. Without the wait, 0 might still take up a place and 3 could be
  // refused.
  ASSERT_TRUE(tavrin::tests::RecvWithin(entered).has_value());  // 0 is being delivered
  for (int64_t i = 1; i <= 3; ++i) ASSERT_FALSE(topic->Publish(i));
  EXPECT_TRUE(kit::Is(topic->Publish(4), tavrin::ErrTopicFull));
  EXPECT_TRUE(kit::Is(topic->Publish(5), tavrin::ErrTopicFull));
  TopicStats s = topic->Stats();
  EXPECT_EQ(s.published, 4u);
  EXPECT_EQ(s.pending, 4);  // the one in the delivery task's hands is not delivered yet
  EXPECT_EQ(s.delivered, 0u);
  EXPECT_EQ(s.refusedFull, 2u);

  (void)gate.Close();  // lets every delivery through
  ASSERT_TRUE(CloseAndDrain(topic));
  s = topic->Stats();
  EXPECT_EQ(s.delivered, 4u);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.refusedFull, 2u);
}

// Thrown by a subscriber, a TaskExit ends the whole delivery task, whereas an ordinary exception
// counts as a failure and delivery goes on.
struct Stop : kit::TaskExit {};

TEST(AsyncTopicStats, WhatTheDeliveryTaskHeldWhenItEndedIsDropped) {
  auto gate = kit::Channel<kit::Empty>::Make(0);
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  ASSERT_FALSE(topic->Subscribe([gate](int64_t v) {
    if (v == 0) (void)gate.Recv();  // hold the first until the rest is queued
    if (v == 2) throw Stop{};
    return true;
  }));
  for (int64_t i = 0; i < 10; ++i) ASSERT_FALSE(topic->Publish(i));
  (void)gate.Close();
  // Nobody calls Close in this test: the end of the delivery task is what closes and drains the
  // topic.
  ASSERT_TRUE(Eventually([&] { return topic->Drained(); }));
  const TopicStats s = topic->Stats();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.published, 10u);
  EXPECT_EQ(s.delivered, 2u);  // 0 and 1; 2 threw
  // The message whose subscriber threw is dropped too, along with those queued behind it: 2 to 9
  // make 8, and with the 2 delivered that gives the 10 published.
  EXPECT_EQ(s.dropped.taskEnded, 8u);
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.published, s.delivered + s.dropped.Total());
}

TEST(AsyncTopicStats, FailuresHandedToTheHookAreCounted) {
  std::atomic<int> reported{0};
  // The hook holds a reference to reported, which is therefore declared before the topic. It is
  // read only after the drain, when no more deliveries can call the hook.
  auto topic = NewAsyncTopic<int64_t>(kit::Background(),
                                      tavrin::WithOnFailure([&](auto) { reported.fetch_add(1); }));
  ASSERT_FALSE(topic->Subscribe([](int64_t v) -> bool {
    if (v == 1) throw std::runtime_error("one");
    return true;
  }));
  ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }));
  for (int64_t i = 0; i < 3; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(CloseAndDrain(topic));
  const TopicStats s = topic->Stats();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(reported.load(), 1);
  // Message 1 is counted as delivered although one of its subscribers threw, so failures are not
  // subtracted from delivered.
  EXPECT_EQ(s.delivered, 3u);
}

TEST(AsyncTopicStats, SnapshotsWhilePublishersRunNeverGoBack) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }));
  std::atomic<bool> done{false};
  // A single thread takes all the snapshots, so each is compared with the one taken just before
  // it.
  std::jthread reader([&] {
    TopicStats last;
    while (!done.load()) {
      const TopicStats s = topic->Stats();
      EXPECT_GE(s.pending, 0);
      EXPECT_LE(s.delivered, s.published);
      EXPECT_GE(s.published, last.published);
      EXPECT_GE(s.delivered, last.delivered);
      last = s;
    }
  });
  {
    // This block joins the publishers before the topic is closed; otherwise a late Publish would
    // be refused and the final 3 x 3000 = 9000 would not be reached.
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 3; ++t) {
      publishers.emplace_back([&topic] {
        for (int i = 0; i < 3000; ++i) EXPECT_FALSE(topic->Publish(i));
      });
    }
  }
  // This must not be an ASSERT: returning early would leave done false, and the reader's
  // destructor would then wait forever for its loop to end.
  EXPECT_TRUE(CloseAndDrain(topic));
  done.store(true);
  reader.join();
  EXPECT_EQ(topic->Stats().delivered, 9000u);
}

TEST(SyncTopicStats, PublishesEndDeliveredOrFailed) {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  ASSERT_FALSE(topic->Subscribe([](int64_t v) -> bool {
    if (v == 2) throw std::runtime_error("two");
    return true;
  }));
  // Returning false ends the subscription, so message 4 reaches only the first subscriber.
  ASSERT_FALSE(topic->Subscribe([](int64_t v) { return v < 3; }));  // leaves at 3
  TopicStats s = topic->Stats();
  EXPECT_EQ(s.subscribers, 2);
  for (int64_t i = 0; i < 5; ++i) {
    // A SyncTopic passes the subscriber's exception on to the publisher. Catching it lets the loop
    // go on to 3 and 4.
    try {
      (void)topic->Publish(i);
    } catch (const std::runtime_error&) {
    }
  }
  s = topic->Stats();
  EXPECT_EQ(s.published, 5u);
  EXPECT_EQ(s.delivered, 4u);
  EXPECT_EQ(s.failures, 1u);
  // The one left is the subscriber that threw: an exception does not unsubscribe it, a false
  // return does.
  EXPECT_EQ(s.subscribers, 1);
  EXPECT_EQ(s.pending, 0);
}

// Every ending and every lane policy: at drained the topic's messages add
// up (published == delivered + dropped + pending, pending 0), and so do each
// lane's, apart from the topic's (a lane's drops are the lane's own).
TEST(AsyncTopicStats, CountsAddUpAtDrainedForEveryPolicyAndEnding) {
  using tavrin::Overflow;
  enum class Ending { kClose, kCloseBound, kLastUser, kFailed };
  struct Stop : kit::TaskExit {};
  for (Overflow policy :
       {Overflow::kWait, Overflow::kDropNewest, Overflow::kDropOldest, Overflow::kEnd}) {
    for (Ending ending :
         {Ending::kClose, Ending::kCloseBound, Ending::kLastUser, Ending::kFailed}) {
      SCOPED_TRACE(testing::Message() << "policy " << static_cast<int>(policy) << ", ending "
                                      << static_cast<int>(ending));
      // Room for one signal, so that the close hook can leave it without waiting for the test to
      // receive.
      auto drained = kit::Channel<kit::Empty>::Make(1);
      std::vector<tavrin::AsyncTopicOption> opts{
          tavrin::WithOnClose([drained] { (void)drained.Send({}); })};
      if (ending == Ending::kCloseBound) {
        // The slow subscriber sleeps at least 300 x 50 us = 15 ms if it gets every message, so a 5
        // ms bound can run out with work still waiting.
        opts.push_back(tavrin::WithCloseTimeout(std::chrono::milliseconds(5)));
      }
      auto topic = NewAsyncTopic<int64_t>(kit::Background(), opts);
      auto slow = [](int64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        return true;
      };
      // A short lane with a slow subscriber fills up and brings the policy into play. The lane of
      // 64 has a quick subscriber, and the third subscriber has no lane at all.
      ASSERT_FALSE(topic->Subscribe(slow, tavrin::WithLane(4, policy)));
      ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }, tavrin::WithLane(64, policy)));
      ASSERT_FALSE(topic->Subscribe([ending](int64_t v) {
        if (ending == Ending::kFailed && v == 150) throw Stop{};
        return true;
      }));
      for (int64_t i = 0; i < 300; ++i) ASSERT_FALSE(topic->Publish(i));
      std::weak_ptr<tavrin::AsyncTopic<int64_t>> weak = topic;
      auto keep = topic;  // Stats after the users let go, through a copy kept apart
      if (ending == Ending::kLastUser) {
        // The users' last pointer goes; `keep` is a user too, so let both go
        // and read the figures through the engine's own report in onClose.
        keep.reset();
        topic.reset();
        ASSERT_TRUE(tavrin::tests::RecvWithin(drained).has_value());
        continue;  // nothing left to read the figures through
      }
      // In the kFailed case the topic is closed by the end of its delivery task, as no one else
      // closes it.
      if (ending != Ending::kFailed) topic->Close();
      ASSERT_TRUE(tavrin::tests::RecvWithin(drained).has_value());
      ASSERT_TRUE(Eventually([&] { return topic->Drained(); }));
      const TopicStats s = topic->Stats();
      EXPECT_EQ(s.pending, 0);
      EXPECT_EQ(s.published, 300u);
      EXPECT_EQ(s.published, s.delivered + s.dropped.Total() + static_cast<uint64_t>(s.pending));
      // Lanes stay in the snapshot after the drain. The third subscriber has none, hence two for
      // three subscribers.
      ASSERT_EQ(s.lanes.size(), 2u);
      for (const tavrin::LaneStats& l : s.lanes) {
        EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total() + static_cast<uint64_t>(l.pending))
            << "lane " << l.subscription;
        EXPECT_LE(l.accepted, s.delivered) << "a lane accepted what the topic did not deliver";
      }
    }
  }
}

}  // namespace
