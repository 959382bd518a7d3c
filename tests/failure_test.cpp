// WithOnFailure on both topics: a subscriber that throws is removed, the
// message still reaches the others, and the hook learns which subscription
// threw (the id its handle shows) and where; old-style hooks that take only
// the exception still work.
#include "tavrin/failure.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::Failure;
using tavrin::FailureSite;

// What a hook saw, guarded: an AsyncTopic calls it on its delivery task.
struct Seen {
  // Guards failures. The tests take it too when they read the list directly.
  std::mutex mu;
  std::vector<Failure> failures;
  void Add(const Failure& f) {
    std::lock_guard lock(mu);
    failures.push_back(f);
  }
};

// One of two policies for the typed tests: Make builds a topic whose hook records into seen, and
// Finish waits until deliveries are over. Here Finish does nothing, since a SyncTopic has called
// its subscribers by the time Publish returns.
struct SyncCase {
  static auto Make(const std::shared_ptr<Seen>& seen) {
    // The hook captures the shared_ptr by value, so the record lives as long as the hook does.
    return tavrin::NewSyncTopic<int64_t>(
        tavrin::WithOnFailure([seen](const Failure& f) { seen->Add(f); }));
  }
  template <class Topic>
  static void Finish(Topic&) {}
};

struct AsyncCase {
  static auto Make(const std::shared_ptr<Seen>& seen) {
    return tavrin::NewAsyncTopic<int64_t>(
        kit::Background(), tavrin::WithOnFailure([seen](const Failure& f) { seen->Add(f); }));
  }
  template <class Topic>
  static void Finish(Topic& topic) {
    // Closing comes first so that the drain can complete; once WaitDrained returns without an
    // error, the counters and the recorded failures can be compared with exact numbers.
    topic->Close();
    EXPECT_FALSE(topic->WaitDrained(kit::Background()));
  }
};

// An empty fixture: all the variation comes from the case type, which each typed test sees as
// TypeParam.
template <class C>
class TopicFailure : public ::testing::Test {};
using Cases = ::testing::Types<SyncCase, AsyncCase>;
TYPED_TEST_SUITE(TopicFailure, Cases);

// Sends 0 to 3 past three subscribers, of which the middle one throws on 1. Its neighbours on both
// sides must still count four messages each, and the hook must hold a single failure.
TYPED_TEST(TopicFailure, TheThrowerLeavesTheRestGetEveryMessageTheHookKnowsWho) {
  auto seen = std::make_shared<Seen>();
  auto topic = TypeParam::Make(seen);
  // The counters are atomic and shared because an AsyncTopic runs the subscribers on its delivery
  // task, not on the test's thread.
  auto before = std::make_shared<std::atomic<int>>(0);
  auto after = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(topic->Subscribe([before](int64_t) {
    before->fetch_add(1);
    return true;
  }));
  // Connect is used here instead of Subscribe because it also returns a handle, whose id is
  // compared below with the one the hook received.
  auto [thrower, err] = topic->Connect([](int64_t v) -> bool {
    if (v == 1) throw std::runtime_error("one");
    return true;
  });
  ASSERT_FALSE(err);
  ASSERT_FALSE(topic->Subscribe([after](int64_t) {
    after->fetch_add(1);
    return true;
  }));
  for (int64_t i = 0; i < 4; ++i) EXPECT_FALSE(topic->Publish(i));
  TypeParam::Finish(topic);
  EXPECT_EQ(before->load(), 4);
  EXPECT_EQ(after->load(), 4);  // message 1 too: the thrower did not stop it
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->failures.size(), 1u) << "the thrower stays removed";
  const Failure& f = seen->failures[0];
  EXPECT_EQ(f.subscription, thrower.Id());
  EXPECT_EQ(thrower.Id(), 2u);  // the second subscription of the topic
  EXPECT_EQ(f.where, FailureSite::kSubscriber);
  // Rethrowing is the way to look inside an exception_ptr; it shows that the original type reached
  // the hook.
  EXPECT_THROW(std::rethrow_exception(f.error), std::runtime_error);
  EXPECT_EQ(topic->Stats().failures, 1u);
}

// The throwing hook must not stop the topic: Subscribe succeeds and the drain still ends without
// an error.
TEST(AsyncTopicFailure, AThrowingOnSubscribeIsReportedAsTheHook) {
  auto seen = std::make_shared<Seen>();
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      kit::Background(), tavrin::WithOnSubscribe([](int64_t) { throw std::logic_error("hook"); }),
      tavrin::WithOnFailure([seen](const Failure& f) { seen->Add(f); }));
  ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }));
  topic->Close();
  ASSERT_FALSE(topic->WaitDrained(kit::Background()));
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->failures.size(), 1u);
  EXPECT_EQ(seen->failures[0].where, FailureSite::kOnSubscribe);
  // No subscriber threw, so the failure carries 0 and not the id of the subscription being added.
  EXPECT_EQ(seen->failures[0].subscription, 0u);
}

// The second Publish proves that the thrower was kept: it is called again, giving two calls and
// two failures. Both messages also count as published, although each Publish ended in an
// exception.
TEST(SyncTopicFailure, WithoutTheOptionTheExceptionLeavesPublishAndTheThrowerStays) {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  int calls = 0;
  ASSERT_FALSE(topic->Subscribe([&calls](int64_t) -> bool {
    ++calls;
    throw std::runtime_error("always");
  }));
  EXPECT_THROW((void)topic->Publish(1), std::runtime_error);
  EXPECT_THROW((void)topic->Publish(2), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(topic->Stats().failures, 2u);
  EXPECT_EQ(topic->Stats().published, 2u);
}

TEST(SyncTopicFailure, AnExceptionOnlyHookAndAnEmptyHookWork) {
  int reported = 0;
  // Capturing a local by reference works because a SyncTopic runs the hook inside Publish. The
  // comparison adds 1 only for a non-null exception.
  auto topic = tavrin::NewSyncTopic<int64_t>(
      tavrin::WithOnFailure([&reported](std::exception_ptr e) { reported += e != nullptr; }));
  ASSERT_FALSE(topic->Subscribe([](int64_t) -> bool { throw 7; }));
  EXPECT_FALSE(topic->Publish(1));
  EXPECT_EQ(reported, 1);
  // A null hook acts as if the option were absent, so the thrown int leaves Publish with its type
  // intact.
  auto plain = tavrin::NewSyncTopic<int64_t>(tavrin::WithOnFailure(nullptr));
  ASSERT_FALSE(plain->Subscribe([](int64_t) -> bool { throw 7; }));
  EXPECT_THROW((void)plain->Publish(1), int);
}

}  // namespace
