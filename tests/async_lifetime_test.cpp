// Closing an AsyncTopic directly and waiting for its drain: Close refuses
// new calls and delivers the rest, WaitDrained returns once onClose has run
// or its context ends, and neither may wait for the delivery task itself.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::NewAsyncTopic;
using tavrin::tests::RecvWithin;

kit::Context Patient() {
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), tavrin::tests::kPatience);
  (void)cancel;  // ends by its deadline
  return ctx;
}

TEST(AsyncTopicClose, CloseDeliversWhatWasAcceptedThenOnClose) {
  std::atomic<int64_t> sum{0};
  std::atomic<bool> closedAfterAll{false};
  auto topic = NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithOnClose([&] {
                                        closedAfterAll.store(sum.load() == 1 + 2 + 3);
                                      }));
  ASSERT_FALSE(topic->Subscribe([&sum](int64_t v) {
    sum.fetch_add(v);
    return true;
  }));
  for (int64_t i = 1; i <= 3; ++i) ASSERT_FALSE(topic->Publish(i));
  EXPECT_FALSE(topic->Closed());
  topic->Close();
  EXPECT_TRUE(topic->Closed());
  EXPECT_TRUE(kit::Is(topic->Publish(4), tavrin::ErrTopicClosed));
  EXPECT_TRUE(kit::Is(topic->Subscribe([](int64_t) { return true; }), tavrin::ErrTopicClosed));
  ASSERT_FALSE(topic->WaitDrained(Patient()));
  EXPECT_TRUE(topic->Drained());
  EXPECT_TRUE(closedAfterAll.load());
  topic->Close();  // again: nothing
  EXPECT_FALSE(topic->WaitDrained(Patient()));
}

TEST(AsyncTopicClose, WaitDrainedEndsWithItsContext) {
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  const tavrin::Error err = topic->WaitDrained(ctx);
  EXPECT_TRUE(kit::Is(err, kit::ErrCanceled));
  EXPECT_FALSE(topic->Closed());  // waiting does not close
  EXPECT_FALSE(topic->Publish(1));
  topic->Close();
  EXPECT_FALSE(topic->WaitDrained(Patient()));
}

TEST(AsyncTopicClose, FromInsideItsOwnDeliveryCloseWorksAndWaitingIsRefused) {
  auto errs = kit::Channel<tavrin::Error>::Make(1);
  auto topic = NewAsyncTopic<int64_t>(kit::Background());
  std::weak_ptr<tavrin::AsyncTopic<int64_t>> weak = topic;
  ASSERT_FALSE(topic->Subscribe([weak, errs](int64_t) {
    if (auto t = weak.lock()) {
      t->Close();
      (void)errs.Send(t->WaitDrained(kit::Background()));
    }
    return true;
  }));
  ASSERT_FALSE(topic->Publish(1));
  std::optional<tavrin::Error> err = RecvWithin(errs);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(kit::Is(*err, tavrin::ErrReentrantCall));
  EXPECT_FALSE(topic->WaitDrained(Patient()));
}

TEST(AsyncTopicClose, ClosingWhenTheContextEndsAndCloseMeetOnce) {
  std::atomic<int> closes{0};
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<int64_t>(ctx, tavrin::WithOnClose([&] { closes.fetch_add(1); }));
  ASSERT_FALSE(topic->Publish(1));
  topic->Close();
  cancel();
  ASSERT_FALSE(topic->WaitDrained(Patient()));
  EXPECT_EQ(closes.load(), 1);
}

// When the last user pointer goes nobody can publish any more: the topic
// closes as if its context had ended, delivers what it accepted (a Feed
// made before gets it all, then ends), runs onClose and is freed.
TEST(AsyncTopicLifetime, DroppingTheLastUserPointerClosesDrainsAndFrees) {
  auto token = std::make_shared<int>(0);
  auto closed = kit::Channel<kit::Empty>::Make(1);
  auto delivered = std::make_shared<std::atomic<int>>(0);
  std::optional<tavrin::Sequence<int64_t>> feed;
  {
    auto topic = NewAsyncTopic<int64_t>(
        kit::Background(), tavrin::WithOnClose([closed, token] { (void)closed.Send({}); }));
    ASSERT_FALSE(topic->Subscribe([delivered](int64_t) {
      delivered->fetch_add(1);
      return true;
    }));
    feed.emplace(topic->Feed());
    for (int64_t i = 0; i < 100; ++i) ASSERT_FALSE(topic->Publish(i));
  }
  int64_t fed = 0;
  for (int64_t v : *feed) {
    EXPECT_EQ(v, fed);
    ++fed;
  }
  EXPECT_EQ(fed, 100);
  ASSERT_TRUE(RecvWithin(closed).has_value()) << "the topic did not close";
  EXPECT_EQ(delivered->load(), 100);
  EXPECT_TRUE(tavrin::tests::Eventually([&] { return token.use_count() == 1; }))
      << "the topic was not freed";
}

// A subscription ended through its handle before the delivery task reached
// it is not counted by onSubscribe, even when the task registers another
// thread's subscription first (that registration's sweep cannot see it).
TEST(AsyncTopicHandles, OneEndedBeforeItWasRegisteredIsNotCounted) {
  for (int round = 0; round < 20; ++round) {
    auto counts = kit::Channel<int64_t>::Make(8);
    auto gate = kit::Channel<kit::Empty>::Make(0);
    auto topic = NewAsyncTopic<int64_t>(
        kit::Background(), tavrin::WithOnSubscribe([counts](int64_t n) { (void)counts.Send(n); }));
    ASSERT_FALSE(topic->Subscribe([gate](int64_t) {
      (void)gate.Recv();  // holds the delivery task while the rest is queued
      return true;
    }));
    ASSERT_EQ(RecvWithin(counts), std::optional<int64_t>(1));
    ASSERT_FALSE(topic->Publish(0));
    // Thread A connects and at once ends; thread B, alive at the same time
    // (so its part of the queue is its own, newer one, taken first),
    // subscribes after.
    std::latch aDone(1);
    std::latch bDone(1);
    std::thread a([&] {
      auto [sub, err] = topic->Connect([](int64_t) { return true; });
      EXPECT_FALSE(err);
      sub.Unsubscribe();
      aDone.count_down();
      bDone.wait();
    });
    std::thread b([&] {
      aDone.wait();
      EXPECT_FALSE(topic->Subscribe([](int64_t) { return true; }));
      bDone.count_down();
    });
    a.join();
    b.join();
    (void)gate.Close();
    std::vector<int64_t> seen;
    for (int i = 0; i < 2; ++i) {
      std::optional<int64_t> n = RecvWithin(counts);
      ASSERT_TRUE(n.has_value());
      seen.push_back(*n);
    }
    EXPECT_LE(seen.back(), 2) << "round " << round << ": an ended subscription was counted";
    EXPECT_EQ(std::max(seen[0], seen[1]), 2) << "round " << round;
    topic->Close();
    EXPECT_FALSE(topic->WaitDrained(Patient()));
  }
}

}  // namespace
