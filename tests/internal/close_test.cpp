// CloseHandshake: once the close has begun every call is refused; the calls
// inside their hold at that moment are waited for (AllLeft), nobody else.
#include "tavrin/internal/close.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/patience.hpp"

namespace {

using tavrin::internal::CallHold;
using tavrin::internal::CloseHandshake;
using tavrin::internal::ThreadSlot;

TEST(CloseHandshake, CallsAreRefusedOnceTheCloseBegan) {
  CloseHandshake close;
  ThreadSlot& me = ThreadSlot::Mine();
  ASSERT_TRUE(close.Enter(me));
  close.Leave(me);
  EXPECT_FALSE(close.Requested());
  ASSERT_TRUE(close.Begin());
  EXPECT_FALSE(close.Begin()) << "a second close began";
  EXPECT_TRUE(close.Closed());
  EXPECT_TRUE(close.Requested());
  EXPECT_FALSE(close.Enter(me));
  EXPECT_TRUE(close.AllLeft()) << "nobody was inside";
}

// A call inside its hold on another thread when the close begins holds
// AllLeft back until it leaves; a call on the closer's own thread that left
// before does not.
TEST(CloseHandshake, AllLeftWaitsForTheCallsInsideAtTheStart) {
  CloseHandshake close;
  std::atomic<int> step{0};
  std::thread caller([&] {
    ThreadSlot& me = ThreadSlot::Mine();
    ASSERT_TRUE(close.Enter(me));
    CallHold hold(close, me);
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
    hold.Leave();
    step.store(3);
  });
  ASSERT_TRUE(
      tavrin::tests::Eventually([&] { return step.load() == 1; }, tavrin::tests::Poll::kYield));
  ASSERT_TRUE(close.Begin());
  EXPECT_FALSE(close.AllLeft()) << "a call still inside was not waited for";
  step.store(2);
  ASSERT_TRUE(tavrin::tests::Eventually([&] { return step.load() == 3; }));
  EXPECT_TRUE(close.AllLeft());
  EXPECT_TRUE(close.AllLeft()) << "AllLeft stays true";
  caller.join();
}

TEST(CloseHandshake, RefuseClosesTheGateWithoutAClose) {
  CloseHandshake close;
  close.Refuse();
  EXPECT_TRUE(close.Closed());
  EXPECT_FALSE(close.Requested());
  EXPECT_FALSE(close.Enter(ThreadSlot::Mine()));
  EXPECT_FALSE(close.Begin()) << "a refused gate began a close";
}

}  // namespace
