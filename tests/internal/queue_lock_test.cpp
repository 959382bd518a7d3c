// Queue lock: exclusion under heavy contention (more threads than cores, so
// waiters park and are woken), queued waiters let in in queue order,
// try_lock, and the hand-over from a try_lock holder to a parked waiter.
#include "tavrin/internal/queue_lock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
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
  bool queued = true;
  for (int w = 0; w < kWaiters && queued; ++w) {
    waiters.emplace_back([&mu, &order, w] {
      std::lock_guard g(mu);
      order.push_back(w);
    });
    // Start the next one only once this one is queued, so the queue order is
    // known; they outwait their spin and park.
    queued = Eventually([&] { return mu.lastQueued() != last; });
    EXPECT_TRUE(queued) << "waiter " << w << " never queued";
    last = mu.lastQueued();
  }
  EXPECT_TRUE(order.empty()) << "nobody may enter while the lock is held";
  mu.unlock();  // nobody else calls: only the queued ones take the lock
  for (auto& th : waiters) th.join();
  if (queued) {
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

// try_lock never queues: it takes a free lock at once and fails on a held
// one. A waiter queued behind a try_lock holder (it parks on the lock word)
// is woken by that holder's unlock, and once it has let go the lock is free
// and its queue empty. The waiter owns what it touches: if the wake-up is
// lost it is left behind and the test fails instead of hanging.
TEST(KitQueueLock, TryLockTakesOnlyAFreeLockAndItsUnlockWakesAWaiter) {
  struct Shared {
    QueueLock mu;
    std::atomic<bool> entered{false}, release{false};
  };
  auto sh = std::make_shared<Shared>();
  ASSERT_TRUE(sh->mu.try_lock());
  std::atomic<bool> got{true};
  std::thread([&] { got = sh->mu.try_lock(); }).join();
  EXPECT_FALSE(got.load()) << "try_lock must fail while another holds the lock";

  std::thread waiter([sh] {
    std::lock_guard g(sh->mu);
    sh->entered = true;
    while (!sh->release) std::this_thread::yield();
  });
  EXPECT_TRUE(Eventually([&] { return sh->mu.lastQueued() != nullptr; }))
      << "the waiter never queued";
  EXPECT_FALSE(sh->entered.load()) << "the waiter entered a lock held through try_lock";
  sh->mu.unlock();
  if (!Eventually([&] { return sh->entered.load(); })) {
    ADD_FAILURE() << "unlock did not wake the waiter";
    waiter.detach();
    return;
  }
  std::thread([&] { got = sh->mu.try_lock(); }).join();
  EXPECT_FALSE(got.load()) << "try_lock succeeded while the woken waiter holds the lock";
  sh->release = true;
  waiter.join();
  EXPECT_EQ(sh->mu.lastQueued(), nullptr) << "the queue must be empty once the waiter has left";
  ASSERT_TRUE(sh->mu.try_lock()) << "free again after the waiter's unlock";
  sh->mu.unlock();
}

}  // namespace
