// The elastic task pool: workers are reused, blocking tasks never starve.
#include "tavrin/kit/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/waitgroup.hpp"

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::Eventually;

TEST(KitPool, SequentialTasksReuseWorkers) {
  constexpr int kTasks = 200;
  auto& pool = kit::internal::Pool::Get();
  const std::size_t before = pool.Threads();
  // Which run of this test a worker thread last ran a task of (repeat-safe).
  static std::atomic<int> runs{0};
  static thread_local int lastRun = 0;
  const int run = ++runs;
  std::atomic<int> freshThreads{0};
  std::size_t peak = 0;
  for (int i = 0; i < kTasks; ++i) {
    kit::WaitGroup wg;
    wg.Add(1);
    kit::Go([&] {
      if (lastRun != run) {
        lastRun = run;
        ++freshThreads;
      }
      wg.Done();
    });
    wg.Wait();
    peak = std::max(peak, pool.Threads());
  }
  // Without reuse every task would need a thread of its own.
  EXPECT_LE(freshThreads.load(), 20);
  EXPECT_LE(peak, before + 20);
}

TEST(KitPool, ManyBlockingTasksAllRun) {
  constexpr int kTasks = 64;
  auto started = kit::Channel<int>::Make(kTasks);
  auto gate = kit::Channel<kit::Empty>::Make(0);
  kit::WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    kit::Go([=, &wg] {
      EXPECT_TRUE(started.TrySend(i));
      EXPECT_EQ(gate.Recv(), std::nullopt);  // blocks its thread until the gate closes
      wg.Done();
    });
  }
  // Every task must start while all the others are still blocked.
  EXPECT_TRUE(Eventually([&] { return started.Len() == kTasks; }))
      << "only " << started.Len() << " of " << kTasks << " tasks started";
  EXPECT_GE(kit::internal::Pool::Get().Threads(), static_cast<std::size_t>(kTasks));
  EXPECT_FALSE(gate.Close());  // the tasks hold `wg`: they are waited for in any case
  wg.Wait();
}

TEST(KitPool, IdleWorkersRetireAfterABurst) {
  constexpr int kTasks = 48;
  auto gate = kit::Channel<kit::Empty>::Make(0);
  kit::WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    kit::Go([=, &wg] {
      (void)gate.Recv();  // all block at once: one thread each
      wg.Done();
    });
  }
  EXPECT_TRUE(Eventually([] { return kit::internal::Pool::Get().Threads() >= kTasks; }));
  EXPECT_FALSE(gate.Close());
  wg.Wait();
  // Idle, they end: no thread is held for work that is over.
  EXPECT_TRUE(Eventually([] { return kit::internal::Pool::Get().Threads() == 0; }))
      << kit::internal::Pool::Get().Threads() << " idle workers still alive";
}

}  // namespace
