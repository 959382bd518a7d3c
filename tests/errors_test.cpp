// The topics' error values as std::error_codes: their kinds, found through
// the wraps the topics add, on the real refusal paths.
#include "tavrin/errors.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/async.hpp"
#include "tavrin/kit.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;

// Checks each topic error against its kind and against six standard conditions. Two of those,
// operation_canceled and broken_pipe, belong to no row, so a mapping that matches too widely is
// caught.
TEST(Errors, EachTopicErrorHasItsKindAndOnlyItsCondition) {
  struct Row {
    const char* name;
    tavrin::Error err;
    tavrin::Errc kind;
    // std::errc{} has the value 0 and is not among the conditions tried below, so a row that uses
    // it must match none of them.
    std::errc condition;  // std::errc{} when none fits
  };
  const std::vector<Row> rows = {
      {"closed", tavrin::ErrTopicClosed, tavrin::Errc::topic_closed, std::errc{}},
      {"full", tavrin::ErrTopicFull, tavrin::Errc::topic_full,
       std::errc::resource_unavailable_try_again},
      {"empty subscriber", tavrin::ErrEmptySubscriber, tavrin::Errc::empty_subscriber,
       std::errc::invalid_argument},
      {"reentrant", tavrin::ErrReentrantCall, tavrin::Errc::reentrant_call,
       std::errc::resource_deadlock_would_occur},
      {"invalid lane", tavrin::ErrInvalidLane, tavrin::Errc::invalid_lane,
       std::errc::invalid_argument},
      {"feed busy", tavrin::ErrFeedBusy, tavrin::Errc::feed_busy,
       std::errc::device_or_resource_busy},
  };
  const std::errc conditions[] = {std::errc::resource_unavailable_try_again,
                                  std::errc::invalid_argument,
                                  std::errc::resource_deadlock_would_occur,
                                  std::errc::device_or_resource_busy,
                                  std::errc::operation_canceled,
                                  std::errc::broken_pipe};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::error_code ec = r.err.code();
    EXPECT_EQ(ec, r.kind);
    EXPECT_EQ(&ec.category(), &tavrin::ErrorCategory());
    EXPECT_STREQ(ec.category().name(), "tavrin");
    EXPECT_EQ(ec.message(), r.err.message());
    for (const std::errc c : conditions) {
      // Tests both directions at once: the "full" row must equal resource_unavailable_try_again
      // and differ from the other five, while the "closed" row must differ from all six.
      EXPECT_EQ(ec == c, c == r.condition) << std::make_error_code(c).message();
    }
    // Same value, other category: a different kind.
    EXPECT_NE(ec, std::error_code(ec.value(), kit::ErrorCategory()));
    EXPECT_NE(ec, std::error_code(ec.value(), std::generic_category()));
  }
}

TEST(Errors, RefusalsOfRealTopicsCarryTheirKind) {
  tavrin::SyncTopic<int> sync;
  EXPECT_EQ(sync.Subscribe(tavrin::Subscriber<int>()).code(), tavrin::Errc::empty_subscriber);
  // Holds the error of the nested Publish so it can be checked after the outer call has returned.
  // The subscriber returns false, so it asks to leave after this one message.
  tavrin::Error inner;
  ASSERT_FALSE(sync.Subscribe([&](int) {
    inner = sync.Publish(0);
    return false;
  }));
  ASSERT_FALSE(sync.Publish(1));
  EXPECT_EQ(inner.code(), std::errc::resource_deadlock_would_occur) << inner.message();

  // An AsyncTopic whose one subscriber is held: past its limit it is full;
  // once its context has ended and it has drained, it is closed.
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto ready = kit::Channel<kit::Empty>::Make(1);
  // Nothing is ever sent on the gate, so a Recv on it returns only once the gate is closed. Until
  // then the subscriber stays inside its first delivery.
  auto gate = kit::Channel<kit::Empty>::Make(0);
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithMaxPending(1),
      tavrin::WithOnSubscribe([ready](int64_t) { (void)ready.Send({}); }),
      tavrin::WithOnClose([drained] { (void)drained.Send({}); }));
  ASSERT_FALSE(topic->Subscribe([gate](int64_t) {
    (void)gate.Recv();
    return true;
  }));
  (void)ready.Recv();
  std::error_code full;
  int accepted = 0;
  // Stops at the first refusal, because a set error code ends the condition. The cap of 10 makes a
  // topic that never fills fail the check below instead of looping forever.
  for (int i = 0; i < 10 && !full; ++i) {
    if (tavrin::Error err = topic->Publish(i)) {
      full = err.code();
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(full, tavrin::Errc::topic_full);
  EXPECT_EQ(full, std::errc::resource_unavailable_try_again);
  // The gate has to be closed before the wait on drained: the subscriber is still blocked in Recv,
  // so the topic could not finish draining and the test would hang.
  ASSERT_FALSE(gate.Close());  // lets every held and later delivery through
  cancel();
  (void)drained.Recv();
  // Published only after the close hook has signalled, so the refusal comes from a topic that has
  // closed and not from one that is still full.
  const tavrin::Error closed = topic->Publish(99);
  EXPECT_EQ(closed.code(), tavrin::Errc::topic_closed) << closed.message();
  EXPECT_GE(accepted, 1);
}

}  // namespace
