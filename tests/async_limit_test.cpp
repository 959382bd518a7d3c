// WithMaxPending at the edges: a full topic that begins its close, or whose
// delivery task ends, refuses as closed and lets every waiting PublishWait
// go, instead of keeping it until room comes (which may be never).
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::NewAsyncTopic;
using tavrin::tests::RecvWithin;

// A topic with room for one pending message, whose one subscriber holds the
// delivery task on the first message until `release` is closed (or throws
// `Stop` when asked), filled up: one message in delivery, one pending.
struct Stop : kit::TaskExit {};
struct FullTopic {
  kit::Channel<kit::Empty> release = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<int64_t> entered = kit::Channel<int64_t>::Make(4);
  std::shared_ptr<std::atomic<bool>> throwOnRelease = std::make_shared<std::atomic<bool>>(false);
  std::pair<kit::Context, kit::CancelFunc> scope = kit::WithCancel(kit::Background());
  kit::CancelFunc& cancel = scope.second;
  std::shared_ptr<tavrin::AsyncTopic<int64_t>> topic;

  FullTopic() {
    topic = NewAsyncTopic<int64_t>(scope.first, tavrin::WithMaxPending(1));
    EXPECT_FALSE(topic->Subscribe(
        [release = release, entered = entered, throwOnRelease = throwOnRelease](int64_t v) {
          (void)entered.Send(v);
          (void)release.Recv();
          if (throwOnRelease->load()) throw Stop{};
          return true;
        }));
    EXPECT_FALSE(topic->Publish(0));
    EXPECT_TRUE(RecvWithin(entered).has_value());  // 0 holds the delivery task
    EXPECT_FALSE(topic->Publish(1));               // 1 waits: full
    EXPECT_TRUE(kit::Is(topic->Publish(2), tavrin::ErrTopicFull));
  }
  ~FullTopic() {
    (void)release.Close();
    cancel();
  }
};

// Starts a PublishWait on `t` that reports its result on the returned channel.
kit::Channel<tavrin::Error> StartPublishWait(FullTopic& t) {
  auto result = kit::Channel<tavrin::Error>::Make(1);
  kit::Go(
      [topic = t.topic, result] { (void)result.Send(topic->PublishWait(kit::Background(), 3)); });
  return result;
}

TEST(AsyncTopicLimit, AFullTopicThatBeginsItsCloseRefusesAsClosed) {
  FullTopic t;
  kit::Channel<tavrin::Error> waiting = StartPublishWait(t);
  t.cancel();  // the topic's context ends while the subscriber still holds
  std::optional<tavrin::Error> err = RecvWithin(waiting);
  ASSERT_TRUE(err.has_value()) << "PublishWait kept waiting after the topic began its close";
  EXPECT_TRUE(kit::Is(*err, tavrin::ErrTopicClosed));
  EXPECT_TRUE(kit::Is(t.topic->Publish(4), tavrin::ErrTopicClosed));
  EXPECT_TRUE(kit::Is(t.topic->PublishWait(kit::Background(), 5), tavrin::ErrTopicClosed));
}

TEST(AsyncTopicLimit, AFullTopicWhoseDeliveryTaskEndsLetsItsWaitersGo) {
  FullTopic t;
  kit::Channel<tavrin::Error> waiting = StartPublishWait(t);
  t.throwOnRelease->store(true);
  (void)t.release.Close();  // the subscriber throws: the delivery task ends
  std::optional<tavrin::Error> err = RecvWithin(waiting);
  ASSERT_TRUE(err.has_value()) << "PublishWait kept waiting after the delivery task ended";
  EXPECT_TRUE(kit::Is(*err, tavrin::ErrTopicClosed));
  ASSERT_TRUE(tavrin::tests::Eventually([&] { return t.topic->Drained(); }));
  EXPECT_TRUE(kit::Is(t.topic->Publish(6), tavrin::ErrTopicClosed));
}

TEST(AsyncTopicLimit, PublishWaitEndsWithItsOwnContextWhileFull) {
  FullTopic t;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto result = kit::Channel<tavrin::Error>::Make(1);
  kit::Go([topic = t.topic, result, ctx = ctx] { (void)result.Send(topic->PublishWait(ctx, 7)); });
  cancel();
  std::optional<tavrin::Error> err = RecvWithin(result);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(kit::Is(*err, kit::ErrCanceled));
  EXPECT_FALSE(t.topic->Closed());
}

}  // namespace
