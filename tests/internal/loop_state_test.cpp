// The delivery loop's scheduling word, step by step against a reference
// model: producers push and wake, one run of the loop at a time drains,
// announces its last look, looks, and goes idle; every interleaving of those
// steps that a random schedule picks must keep exactly one run alive while
// there is input and deliver everything.
#include "tavrin/internal/loop_state.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::LoopState;

// One simulated system: `producers` threads each push `perProducer`
// messages into a queue (a count) and wake the loop; the loop is a program
// of single atomic steps. A schedule picks, at each step, one actor that can
// move.
class Model {
 public:
  Model(int producers, int perProducer, uint32_t seed)
      : left_(static_cast<std::size_t>(producers), perProducer),
        pc_(static_cast<std::size_t>(producers), kPush),
        rng_(seed),
        total_(producers * perProducer) {}

  // Runs the schedule to the end; returns false (with a reason) at the first
  // broken property.
  ::testing::AssertionResult Run() {
    while (step()) {
      if (!failure_.empty()) return ::testing::AssertionFailure() << failure_;
    }
    if (delivered_ != total_) {
      return ::testing::AssertionFailure()
             << "delivered " << delivered_ << " of " << total_ << " messages";
    }
    if (referenceActive_ || state_.Load() != LoopState::kIdle) {
      return ::testing::AssertionFailure() << "the loop did not end idle";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  enum ProducerPc { kPush, kWake, kFinished };
  enum LoopPc { kNoRun, kStart, kDrain, kAnnounce, kLook, kTryIdle };

  // One step of a random actor that can move; false once none can.
  bool step() {
    std::vector<int> movable;
    for (std::size_t i = 0; i < pc_.size(); ++i) {
      if (pc_[i] != kFinished) movable.push_back(static_cast<int>(i));
    }
    if (loop_ != kNoRun) movable.push_back(-1);
    if (movable.empty()) return false;
    const int who =
        movable[std::uniform_int_distribution<std::size_t>(0, movable.size() - 1)(rng_)];
    if (who < 0) {
      loopStep();
    } else {
      producerStep(static_cast<std::size_t>(who));
    }
    return true;
  }

  void producerStep(std::size_t i) {
    if (pc_[i] == kPush) {
      ++queued_;
      pc_[i] = kWake;
      return;
    }
    const bool submit = state_.Wake();
    // The reference: a run is alive from a submit until it goes idle. A
    // submit while one is alive would be two runs; no submit while none is
    // alive would leave the push unseen.
    if (submit && referenceActive_) failure_ = "Wake scheduled a second run";
    if (!submit && !referenceActive_) failure_ = "Wake scheduled no run while none was alive";
    if (submit) {
      referenceActive_ = true;
      loop_ = kStart;
    }
    pc_[i] = --left_[i] > 0 ? kPush : kFinished;
  }

  void loopStep() {
    switch (loop_) {
      case kStart:
        state_.Run();
        loop_ = kDrain;
        return;
      case kDrain:
        delivered_ += queued_;
        loop_ = queued_ != 0 ? kDrain : kAnnounce;
        queued_ = 0;
        return;
      case kAnnounce:
        state_.Checking();
        loop_ = kLook;
        return;
      case kLook:
        if (queued_ != 0) {
          state_.Resume();
          loop_ = kDrain;
        } else {
          loop_ = kTryIdle;
        }
        return;
      case kTryIdle:
        if (state_.TryIdle()) {
          referenceActive_ = false;
          loop_ = kNoRun;
        } else {
          state_.Resume();
          loop_ = kDrain;
        }
        return;
      case kNoRun:
        return;
    }
  }

  LoopState state_;
  std::vector<int> left_;
  std::vector<ProducerPc> pc_;
  LoopPc loop_ = kNoRun;
  std::mt19937 rng_;
  int queued_ = 0;
  int delivered_ = 0;
  const int total_;
  bool referenceActive_ = false;
  std::string failure_;
};

TEST(LoopState, RandomSchedulesKeepOneRunAndDeliverEverything) {
  struct Shape {
    int producers;
    int perProducer;
  };
  for (Shape shape : {Shape{1, 1}, Shape{1, 20}, Shape{2, 10}, Shape{4, 8}, Shape{8, 3}}) {
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
      Model m(shape.producers, shape.perProducer, seed);
      ASSERT_TRUE(m.Run()) << shape.producers << " producers x " << shape.perProducer
                           << " messages, seed " << seed;
    }
  }
}

TEST(LoopState, DoneIsFinal) {
  LoopState s;
  ASSERT_TRUE(s.Wake());
  s.Run();
  s.Done();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.Wake());
  EXPECT_EQ(s.Load(), LoopState::kDone);
}

TEST(LoopState, AWakeDuringTheLastLookKeepsTheRunGoing) {
  LoopState s;
  ASSERT_TRUE(s.Wake());
  s.Run();
  s.Checking();
  EXPECT_FALSE(s.Wake());  // the run is alive: it must not be submitted again
  EXPECT_EQ(s.Load(), LoopState::kWanted);
  EXPECT_FALSE(s.TryIdle());
  s.Resume();
  s.Checking();
  EXPECT_TRUE(s.TryIdle());
  EXPECT_TRUE(s.Wake());  // idle again: the next push schedules a new run
}

#if TAVRIN_DEBUG_CHECKS_ON
TEST(LoopStateDeathTest, ALastLookOutsideARunFailsTheDebugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopState s;
  EXPECT_DEATH(s.Checking(), "debug check failed");
}
#endif

}  // namespace
