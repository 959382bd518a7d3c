// What a topic promises about its close and the calls it makes on its own
// behalf: the close bound bounds the whole close, also a delivery task
// waiting for room in a full lane; a wait for the drain from inside the
// topic (onClose, a lane's failure hook) is refused, not waited for; and
// failure-hook calls never overlap, wherever the failure happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tests/patience.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::NewAsyncTopic;
using tavrin::Overflow;
using tavrin::WithLane;
using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

// A lane subscriber that stays in its first call until the gate closes.
struct Stuck {
  kit::Channel<kit::Empty> gate = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<kit::Empty> entered = kit::Channel<kit::Empty>::Make(1);
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  auto Fn() {
    return [gate = gate, entered = entered, calls = calls](int64_t) {
      (void)entered.TrySend({});
      (void)gate.Recv();
      calls->fetch_add(1);
      return true;
    };
  }
};

// A kWait lane that is full and stuck, with the delivery task parked for
// room behind it: the bound ends that wait too, what is left for the lane is
// dropped as closeTimeout, and onClose runs; by Close or by the last user.
TEST(Close, TheBoundEndsADeliveryTaskWaitingForRoomInAFullLane) {
  for (bool byLastUser : {false, true}) {
    auto closed = kit::Channel<kit::Empty>::Make(1);
    auto direct = std::make_shared<std::atomic<int>>(0);
    auto topic = NewAsyncTopic<int64_t>(kit::Background(),
                                        tavrin::WithCloseTimeout(std::chrono::milliseconds(100)),
                                        tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
    Stuck stuck;
    ASSERT_FALSE(topic->Subscribe(stuck.Fn(), WithLane(8, Overflow::kWait)));
    ASSERT_FALSE(topic->Subscribe([direct](int64_t) {
      direct->fetch_add(1);
      return true;
    }));
    for (int64_t i = 0; i < 1000; ++i) ASSERT_FALSE(topic->Publish(i));
    ASSERT_TRUE(RecvWithin(stuck.entered).has_value());
    std::weak_ptr<tavrin::AsyncTopic<int64_t>> weak = topic;
    tavrin::TopicStats s;
    if (byLastUser) {
      topic.reset();
      ASSERT_TRUE(RecvWithin(closed).has_value()) << "the bound did not end the close";
    } else {
      topic->Close();
      ASSERT_TRUE(RecvWithin(closed).has_value()) << "the bound did not end the close";
      s = topic->Stats();
      EXPECT_EQ(direct->load(), 1000) << "a direct subscriber lost messages";
      ASSERT_EQ(s.lanes.size(), 1u);
      const tavrin::LaneStats& l = s.lanes[0];
      EXPECT_GT(l.dropped.closeTimeout, 0u);
      EXPECT_EQ(l.accepted, 1000u);
      EXPECT_EQ(l.accepted, l.delivered + l.dropped.Total() + static_cast<uint64_t>(l.pending));
    }
    (void)stuck.gate.Close();
    EXPECT_TRUE(Eventually([&] { return stuck.calls->load() == 1; }));
  }
}

// Calls the topic makes on its own behalf count as inside it: a wait for
// its drain from there is refused with ErrReentrantCall at once.
TEST(Close, AWaitForTheDrainFromInsideTheTopicIsRefused) {
  auto refused = std::make_shared<std::vector<bool>>();
  auto record = [refused](const tavrin::Error& e) {
    refused->push_back(kit::Is(e, tavrin::ErrReentrantCall));
  };
  std::shared_ptr<tavrin::AsyncTopic<int64_t>> topic;
  auto done = kit::Channel<kit::Empty>::Make(1);
  auto self = std::make_shared<std::weak_ptr<tavrin::AsyncTopic<int64_t>>>();
  // Bounded, so that a wait that is not refused fails instead of hanging.
  auto wait = [self, record] {
    auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::seconds(1));
    if (auto t = self->lock()) record(t->WaitDrained(ctx));
    cancel();
  };
  topic = NewAsyncTopic<int64_t>(kit::Background(),
                                 tavrin::WithOnFailure([wait](const tavrin::Failure&) { wait(); }),
                                 tavrin::WithOnClose([wait, done] {
                                   wait();
                                   (void)done.Send({});
                                 }));
  *self = topic;
  ASSERT_FALSE(
      topic->Subscribe([](int64_t) -> bool { throw std::runtime_error("lane"); }, WithLane(4)));
  auto laneCalled = std::make_shared<std::atomic<bool>>(false);
  ASSERT_FALSE(topic->Subscribe(
      [wait, laneCalled](int64_t) {
        wait();
        laneCalled->store(true);
        return true;
      },
      WithLane(4)));
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_TRUE(
      Eventually([&] { return topic->Stats().lanes[0].failures == 1 && laneCalled->load(); }));
  topic->Close();
  ASSERT_TRUE(RecvWithin(done).has_value());
  // The lane's failure hook, the lane's subscriber and onClose.
  EXPECT_EQ(*refused, (std::vector<bool>{true, true, true})) << "a call waited for its own topic";
}

// Six throwing lane subscribers and two throwing direct ones: the hook is
// called once for each, never two at a time.
TEST(Close, FailureHookCallsNeverOverlap) {
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto topic = NewAsyncTopic<int64_t>(
      kit::Background(), tavrin::WithOnFailure([=](const tavrin::Failure&) {
        if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        calls->fetch_add(1);  // a plain counter would race if calls overlapped
        inside->fetch_sub(1);
      }));
  auto thrower = [](int64_t) -> bool { throw std::runtime_error("boom"); };
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(topic->Subscribe(thrower, WithLane(4)));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(topic->Subscribe(thrower));
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic));
  EXPECT_EQ(calls->load(), 8);
  EXPECT_EQ(overlaps->load(), 0);
}

}  // namespace

namespace {

// The first wait for the drain (or Feed) of a plain topic makes its extras;
// when that races the topic's own drain, the wait still ends.
TEST(Close, AWaitThatRacesTheDrainStillEnds) {
  for (int i = 0; i < 2000; ++i) {
    auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
    ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }));
    ASSERT_FALSE(topic->Publish(i));
    topic->Close();
    if (i % 2 == 0) {
      ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic)) << "round " << i;
    } else {
      auto feed = topic->Feed();
      int n = 0;
      for (int64_t v : feed) n += static_cast<int>(v);  // ends once drained, or at once
      ASSERT_EQ(n, 0) << "round " << i;
      ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic)) << "round " << i;
    }
  }
}

}  // namespace
