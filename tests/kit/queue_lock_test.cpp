// Queue lock: exclusion under heavy contention (more threads than cores, so
// waiters park and are woken), first come first served hand-over, try_lock.
#include "tavrin/kit/internal/queue_lock.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

namespace {

using tavrin::kit::internal::QueueLock;
using tavrin::tests::Eventually;

TEST(KitQueueLock, ExcludesUnderContentionAndLosesNoWake) {
  // Sixteen threads on whatever cores there are: most waiters outlast their
  // spin and park, so every hand-over path runs. The counter is plain: only
  // the lock protects it (a race is also a ThreadSanitizer report), and a
  // lost wake-up hangs the test instead of finishing it.
  constexpr int kThreads = 16;
  constexpr int kPerThread = 5000;
  QueueLock mu;
  int64_t counter = 0;
  int64_t inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kPerThread; ++k) {
        QueueLock::Guard g(mu);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, int64_t{kThreads} * kPerThread);
  EXPECT_EQ(mu.lastQueued(), nullptr) << "the lock must be free at the end";
}

TEST(KitQueueLock, HandsOverInTheOrderCallersQueued) {
  constexpr int kWaiters = 5;
  QueueLock mu;
  QueueLock::Node holder;
  mu.lock(holder);
  std::vector<int> order;  // appended under the lock
  std::vector<std::thread> waiters;
  const QueueLock::Node* last = &holder;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&mu, &order, w] {
      QueueLock::Guard g(mu);
      order.push_back(w);
    });
    // Start the next one only once this one is queued, so the queue order is
    // known; they outwait their spin and park.
    ASSERT_TRUE(Eventually([&] { return mu.lastQueued() != last; })) << "waiter " << w;
    last = mu.lastQueued();
  }
  EXPECT_TRUE(order.empty()) << "nobody may enter while the lock is held";
  mu.unlock(holder);
  for (auto& th : waiters) th.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(KitQueueLock, TryLockSucceedsOnlyWhenFree) {
  QueueLock mu;
  QueueLock::Node a, b;
  ASSERT_TRUE(mu.try_lock(a));
  std::atomic<bool> got{true};
  std::thread([&] {
    QueueLock::Node n;
    got = mu.try_lock(n);
  }).join();
  EXPECT_FALSE(got.load()) << "try_lock must fail while another holds the lock";
  mu.unlock(a);
  ASSERT_TRUE(mu.try_lock(b)) << "free again after unlock";
  mu.unlock(b);
  EXPECT_EQ(mu.lastQueued(), nullptr);
}

}  // namespace
