// Queue lock: exclusion under heavy contention (more threads than cores, so
// waiters park and are woken), queued waiters let in in queue order,
// try_lock.
#include "tavrin/internal/queue_lock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

namespace {

using tavrin::internal::QueueLock;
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
        std::lock_guard g(mu);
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
  mu.lock();
  std::vector<int> order;  // appended under the lock
  std::vector<std::thread> waiters;
  const QueueLock::Node* last = nullptr;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&mu, &order, w] {
      std::lock_guard g(mu);
      order.push_back(w);
    });
    // Start the next one only once this one is queued, so the queue order is
    // known; they outwait their spin and park.
    ASSERT_TRUE(Eventually([&] { return mu.lastQueued() != last; })) << "waiter " << w;
    last = mu.lastQueued();
  }
  EXPECT_TRUE(order.empty()) << "nobody may enter while the lock is held";
  mu.unlock();  // nobody else calls: only the queued ones take the lock
  for (auto& th : waiters) th.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(KitQueueLock, TryLockSucceedsOnlyWhenFree) {
  QueueLock mu;
  ASSERT_TRUE(mu.try_lock());
  std::atomic<bool> got{true};
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got.load()) << "try_lock must fail while another holds the lock";
  mu.unlock();
  ASSERT_TRUE(mu.try_lock()) << "free again after unlock";
  mu.unlock();
  EXPECT_EQ(mu.lastQueued(), nullptr);
}

}  // namespace
