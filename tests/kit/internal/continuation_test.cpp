// The self-deleting record every continuation in the kit is made of: its
// size (the bytes per pending operation), and that it frees itself exactly
// once, after its continuation, however that ends.
#include "tavrin/kit/internal/continuation.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/waitgroup.hpp"

namespace kit = tavrin::kit;
namespace internal = tavrin::kit::internal;

namespace {

// A continuation that holds one pointer, as most do.
struct OnePointer {
  void* p = nullptr;
  template <class... A>
  void operator()(A&&...) const {}
};

// A waiting operation costs its record and nothing more: the waiter, the
// queue link with its value or slot, the continuation.
static_assert(sizeof(internal::SendRecord<int64_t, OnePointer>) == 56);
static_assert(sizeof(internal::RecvRecord<int64_t, OnePointer>) == 64);
static_assert(sizeof(internal::WaitGroupRecord<OnePointer>) == 48);
static_assert(sizeof(internal::FnTask<OnePointer>) == 16);

// A kind that waits twice before it finishes, like an exclusive lock request.
struct TwoStepKind : internal::WaiterKind {
  struct Extra {
    int waitsLeft = 1;
  };
  template <class R>
  static bool proceed(R& r) {
    return r.extra.waitsLeft-- == 0;
  }
  template <class R>
  static void finish(R& r) {
    r.fn(r.ok);
  }
};

TEST(KitContinuationRecord, RunsOnceAfterItsLastWaitThenFreesItself) {
  auto held = std::make_shared<int>(0);
  int ran = 0;
  bool outcome = false;
  auto* rec = new internal::ContinuationRecord<TwoStepKind, std::function<void(bool)>>(
      [held, &ran, &outcome](bool ok) {
        ++ran;
        outcome = ok;
      },
      {});
  ASSERT_EQ(rec->node.waiter, rec) << "the link must lead back to the record";
  internal::Waiter* w = rec;
  w->resume(w);  // the first wait is over: the record waits again
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 2);
  w->ok = true;
  w->resume(w);  // the second: the continuation runs and the record goes
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(outcome);
  EXPECT_EQ(held.use_count(), 1) << "the record did not free itself";
}

TEST(KitContinuationRecord, FreesItselfWhenTheContinuationThrows) {
  auto held = std::make_shared<int>(0);
  auto* task = new internal::FnTask<std::function<void()>>(
      [held] { throw std::runtime_error("ends the task"); });
  internal::Task* t = task;
  EXPECT_THROW(t->run(t), std::runtime_error);
  EXPECT_EQ(held.use_count(), 1) << "the record leaked when its continuation threw";

  // The channel's kinds hand over the outcome: closed, for a waiting sender.
  std::optional<kit::Error> got;
  auto* send = new internal::SendRecord<int, std::function<void(kit::Error)>>(
      [&got](kit::Error e) { got = e; }, {}, 7);
  EXPECT_EQ(send->node.slot, 7);
  send->ok = false;
  internal::Waiter* sw = send;
  sw->resume(sw);
  ASSERT_TRUE(got);
  EXPECT_TRUE(kit::Is(*got, kit::ErrSendOnClosed));
}

}  // namespace
