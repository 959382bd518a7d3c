// One-shot timers: firing once, stopping, one shared timer thread.
#include "tavrin/kit/timer.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

// The process's thread count, from /proc.
int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(KitTimer, FiresOnceWithItsTime) {
  EXPECT_FALSE(kit::Timer().Stop());
  EXPECT_FALSE(kit::Timer());

  const auto start = kit::Clock::now();
  kit::Timer t = kit::NewTimer(20ms);
  auto fired = RecvWithin(t.C());
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired, start + 20ms);
  EXPECT_FALSE(t.Stop());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt) << "fired twice";

  // An earlier timer added behind a far later one is not held up by it.
  kit::Timer far = kit::NewTimer(1h);
  kit::Timer near = kit::NewTimer(20ms);
  EXPECT_TRUE(RecvWithin(near.C()));
  EXPECT_TRUE(far.Stop());

  // AfterFunc starts its function once, as a task; its C() is nil.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto ranOn = std::make_shared<std::atomic<std::thread::id>>();
  kit::Timer f = kit::AfterFunc(20ms, [ran, ranOn] {
    ranOn->store(std::this_thread::get_id());
    ++*ran;
  });
  EXPECT_FALSE(f.C());
  ASSERT_TRUE(Eventually([&] { return ran->load() == 1; }));
  EXPECT_NE(ranOn->load(), std::this_thread::get_id());
  EXPECT_FALSE(f.Stop());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran->load(), 1);
}

TEST(KitTimer, StopBeforeFiringPreventsDelivery) {
  // A 20 ms timer may, on a loaded machine, fire before Stop is reached; such
  // a round must then have delivered, and another round is tried.
  bool stoppedTimer = false, stoppedFunc = false;
  for (int round = 0; round < 20 && !(stoppedTimer && stoppedFunc); ++round) {
    kit::Timer t = kit::NewTimer(20ms);
    auto ran = std::make_shared<std::atomic<int>>(0);
    kit::Timer f = kit::AfterFunc(20ms, [ran] { ++*ran; });
    const bool tStopped = t.Stop();
    const bool fStopped = f.Stop();
    EXPECT_FALSE(t.Stop());
    EXPECT_FALSE(f.Stop());
    // Wait well past the would-be deadline, with another timer.
    ASSERT_TRUE(RecvWithin(kit::NewTimer(200ms).C()));
    if (tStopped) {
      stoppedTimer = true;
      EXPECT_EQ(t.C().TryRecv(), std::nullopt) << "a stopped timer delivered";
    } else {
      EXPECT_TRUE(RecvWithin(t.C()));
    }
    if (fStopped) {
      stoppedFunc = true;
      EXPECT_EQ(ran->load(), 0) << "a stopped AfterFunc ran";
    } else {
      EXPECT_TRUE(Eventually([&] { return ran->load() == 1; }));
    }
  }
  EXPECT_TRUE(stoppedTimer);
  EXPECT_TRUE(stoppedFunc);
}

// A stopped timer gives its function back at once, not at its would-be firing
// time: a deadline an hour away must not hold what the function captured.
TEST(KitTimer, StopDestroysTheFunctionAtOnce) {
  auto captured = std::make_shared<std::atomic<int>>(0);
  kit::Timer kept = kit::AfterFunc(1h, [captured] { ++*captured; });
  {
    kit::Timer dropped = kit::AfterFunc(1h, [captured] { ++*captured; });
  }
  EXPECT_EQ(captured.use_count(), 3) << "a pending timer keeps its function";
  EXPECT_TRUE(kept.Stop());
  EXPECT_TRUE(Eventually([&] { return captured.use_count() == 2; }))
      << "the stopped timer, still held, keeps its function";

  // A fired one lets go of its function once it has run.
  kit::Timer quick = kit::AfterFunc(1ms, [captured] { ++*captured; });
  EXPECT_TRUE(Eventually([&] { return captured.use_count() == 2 && *captured == 1; }));
  EXPECT_FALSE(quick.Stop());

  // Stopping timers queued around each other leaves the others to fire, in
  // deadline order, whatever their places in the queue.
  constexpr int kTimers = 64;
  std::vector<kit::Timer> timers;
  std::vector<kit::Clock::time_point> earliest, latest;  // bounds of each deadline
  for (int i = 0; i < kTimers; ++i) {
    const auto d = 30ms + (i * 7 % kTimers) * 1ms;  // a shuffle of the deadlines
    earliest.push_back(kit::Clock::now() + d);
    timers.push_back(kit::NewTimer(d));
    latest.push_back(kit::Clock::now() + d);
  }
  for (int i = 0; i < kTimers; i += 3) EXPECT_TRUE(timers[i].Stop());
  std::vector<std::optional<kit::Clock::time_point>> firedAt(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    if (i % 3 == 0) continue;
    firedAt[i] = RecvWithin(timers[i].C());
    ASSERT_TRUE(firedAt[i]) << "timer " << i << " never fired";
    EXPECT_GE(*firedAt[i], earliest[i]) << "timer " << i << " fired early";
  }
  for (int i = 0; i < kTimers; ++i) {
    for (int j = 0; j < kTimers; ++j) {
      if (!firedAt[i] || !firedAt[j] || latest[i] >= earliest[j]) continue;
      EXPECT_LE(*firedAt[i], *firedAt[j]) << "timer " << j << " fired before " << i;
    }
  }
  ASSERT_TRUE(RecvWithin(kit::NewTimer(100ms).C()));
  for (int i = 0; i < kTimers; i += 3) {
    EXPECT_EQ(timers[i].C().TryRecv(), std::nullopt) << "stopped timer " << i << " fired";
  }
}

TEST(KitTimer, ManyTimersShareOneThread) {
  constexpr int kTimers = 1000;
  const int before = ProcessThreads();
  ASSERT_GT(before, 0);
  std::vector<kit::Timer> timers;
  timers.reserve(kTimers);
  for (int i = 0; i < kTimers; ++i) timers.push_back(kit::NewTimer(300ms + (i % 50) * 1ms));
  const int during = ProcessThreads();
  EXPECT_LT(during - before, 50) << "threads grew from " << before << " to " << during;
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_TRUE(RecvWithin(timers[i].C())) << "timer " << i << " never fired";
  }
}

}  // namespace
