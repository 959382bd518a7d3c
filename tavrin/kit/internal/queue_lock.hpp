// QueueLock: a fair mutex for user code that runs under contention (a
// SyncTopic's delivery). Not API.
//
//   kit::internal::QueueLock mu;
//   {
//     kit::internal::QueueLock::Guard g(mu);   // its node lives in the guard
//     ...
//   }
//
// Each waiter queues a node of its own (on its stack) behind the last one and
// spins on that node only, so waiters do not bounce one shared line between
// them; after a short spin it parks. The holder's unlock hands the lock to
// the first waiter, and to no one else: the lock is granted first come,
// first served, and an unlock wakes at most one thread. Uncontended, lock is
// one atomic exchange and unlock one compare-exchange on the lock word.
//
// Parking is on a word of the waiting thread's own (a thread_local), not on
// the node: a waiter may return and reuse its stack as soon as it sees the
// grant, so the granting thread never touches the node after the grant,
// except to find the parked thread's word before it. The word lives as long
// as its thread, and that thread cannot end before it has been woken.
// Not re-entrant: a thread that locks a QueueLock it holds waits for itself.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit::internal {

class QueueLock {
 public:
  // One waiter or holder. Must stay where it is from lock to unlock.
  struct alignas(64) Node {
    std::atomic<Node*> next{nullptr};
    // kWaiting while queued; kGranted once the lock is this node's; kParked
    // when its thread sleeps on `parker` until the grant.
    std::atomic<uint32_t> state{kWaiting};
    std::atomic<uint32_t>* parker = nullptr;
  };

  // Scoped hold: locks in the constructor, unlocks in the destructor.
  class Guard {
   public:
    explicit Guard(QueueLock& l) noexcept : lock_(l) { lock_.lock(node_); }
    ~Guard() { lock_.unlock(node_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    QueueLock& lock_;
    Node node_;
  };

  QueueLock() = default;
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

  // lock takes the lock with `n` as this holder's node, waiting behind every
  // thread that queued before.
  void lock(Node& n) noexcept {
    n.next.store(nullptr, std::memory_order_relaxed);
    n.state.store(kWaiting, std::memory_order_relaxed);
    Node* prev = tail_.exchange(&n, std::memory_order_acq_rel);
    if (prev == nullptr) return;
    n.parker = &threadParker();
    prev->next.store(&n, std::memory_order_release);
    for (int i = 0; i < kSpins; ++i) {
      if (n.state.load(std::memory_order_acquire) == kGranted) return;
      cpuRelax();
    }
    uint32_t expected = kWaiting;
    if (!n.state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return;  // granted meanwhile
    }
    std::atomic<uint32_t>& word = *n.parker;
    while (word.load(std::memory_order_acquire) == 0) word.wait(0, std::memory_order_acquire);
    word.store(0, std::memory_order_relaxed);
  }

  // try_lock takes the lock if nobody holds or waits for it.
  bool try_lock(Node& n) noexcept {
    n.next.store(nullptr, std::memory_order_relaxed);
    Node* expected = nullptr;
    return tail_.compare_exchange_strong(expected, &n, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  // unlock releases the lock held with `n`, handing it to the first waiter.
  void unlock(Node& n) noexcept {
    Node* next = n.next.load(std::memory_order_acquire);
    if (next == nullptr) {
      Node* expected = &n;
      if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_release,
                                        std::memory_order_relaxed)) {
        return;
      }
      // A waiter swapped itself in as the tail and is about to link itself.
      while ((next = n.next.load(std::memory_order_acquire)) == nullptr) cpuRelax();
    }
    // Read before the grant: once granted, a spinning waiter may be gone.
    std::atomic<uint32_t>* parker = next->parker;
    if (next->state.exchange(kGranted, std::memory_order_acq_rel) == kParked) {
      // It sleeps until its word is set: its node and word are still there.
      parker->store(1, std::memory_order_release);
      parker->notify_one();
    }
  }

  // The node of the last caller to queue (the holder's when nobody waits),
  // or nullptr when the lock is free. A hint for tests: it may change at once.
  const Node* lastQueued() const noexcept { return tail_.load(std::memory_order_acquire); }

 private:
  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kGranted = 1;
  static constexpr uint32_t kParked = 2;
  // About a few microseconds: longer than most holds under contention, short
  // against a time slice.
  static constexpr int kSpins = 1024;

  static std::atomic<uint32_t>& threadParker() noexcept {
    static thread_local std::atomic<uint32_t> word{0};
    return word;
  }

  std::atomic<Node*> tail_{nullptr};
};

}  // namespace tavrin::kit::internal
