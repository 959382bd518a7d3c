// QueueLock: a mutex for user code that runs under contention (a
// SyncTopic's delivery). Not API.
//
//   internal::QueueLock mu;
//   { std::lock_guard g(mu); ... }
//
// Waiters queue, each on a node of its own (on its stack), and spin on that
// node only, so they do not bounce one shared line between them. Only the
// first in the queue contends for the lock word; the others spin briefly on
// their own node (kSpinHandOver looks) and then park on a word of their own
// thread. When the first
// one takes the lock it hands its place to the next one in the queue, waking
// it if it had parked; so an unlock wakes at most one thread, and only that
// thread then spins on the lock word. A caller that finds the lock free
// takes it at once, even past queued waiters: the holder can then go on with
// its next call while its lines are warm, instead of every hold moving to
// another core. Among themselves, queued waiters are let in in the order
// they queued.
//
// Uncontended, lock is one compare-exchange and unlock one exchange on the
// lock word.
//
// A parked waiter sleeps on a word of its thread (a thread_local), not on
// its node: a waiter may return and reuse its stack as soon as it sees its
// turn, so the thread that hands it the turn never touches the node
// afterwards, except to find the parked thread's word before it. That word
// lives as long as its thread, and the thread cannot end before it has been
// woken. Not re-entrant: a thread that locks a QueueLock it holds waits for
// itself. Meets the standard Lockable requirements. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/kit/internal/spin.hpp"

namespace tavrin::internal {

class QueueLock {
 public:
  // One queued waiter, on its thread's stack for the time of one lock().
  struct alignas(64) Node {
    std::atomic<Node*> next{nullptr};
    // kWaiting while queued behind another; kFirst once it is first in the
    // queue; kParked while its thread sleeps on `parker` for kFirst.
    std::atomic<uint32_t> state{kWaiting};
    std::atomic<uint32_t>* parker = nullptr;
  };

  QueueLock() = default;
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

  void lock() noexcept {
    uint32_t expected = kFree;
    if (word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    lockSlow();
  }

  bool try_lock() noexcept {
    uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  void unlock() noexcept {
    // kContended: the first waiter sleeps on the word.
    if (word_.exchange(kFree, std::memory_order_release) == kContended) word_.notify_one();
  }

  // The node of the last waiter to queue, or nullptr when none waits. A hint
  // for tests: it may change at once.
  const Node* lastQueued() const noexcept { return tail_.load(std::memory_order_acquire); }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kContended = 2;  // locked, and the first waiter may sleep on it

  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kFirst = 1;
  static constexpr uint32_t kParked = 2;

  static std::atomic<uint32_t>& threadParker() noexcept {
    static thread_local std::atomic<uint32_t> word{0};
    return word;
  }

  void lockSlow() noexcept {
    Node n;
    Node* prev = tail_.exchange(&n, std::memory_order_acq_rel);
    if (prev != nullptr) awaitFirst(n, prev);
    acquireWord();
    passOn(n);
  }

  // Links `n` behind `prev` and waits until `n` is first in the queue.
  void awaitFirst(Node& n, Node* prev) noexcept {
    n.parker = &threadParker();
    prev->next.store(&n, std::memory_order_release);
    if (kit::internal::SpinUntil(kit::internal::kSpinHandOver, [&n] {
          return n.state.load(std::memory_order_acquire) == kFirst;
        })) {
      return;
    }
    uint32_t expected = kWaiting;
    if (!n.state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return;  // became first meanwhile
    }
    std::atomic<uint32_t>& word = *n.parker;
    while (word.load(std::memory_order_acquire) == 0) word.wait(0, std::memory_order_acquire);
    word.store(0, std::memory_order_relaxed);
  }

  // The first waiter: spins on the lock word, then sleeps on it.
  void acquireWord() noexcept {
    if (kit::internal::SpinUntil(kit::internal::kSpinHandOver, [this] {
          uint32_t expected = kFree;
          return word_.load(std::memory_order_relaxed) == kFree &&
                 word_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed);
        })) {
      return;
    }
    while (word_.exchange(kContended, std::memory_order_acquire) != kFree) {
      word_.wait(kContended, std::memory_order_relaxed);
    }
  }

  // Called holding the lock: makes the waiter behind `n` first, or empties
  // the queue.
  void passOn(Node& n) noexcept {
    Node* next = n.next.load(std::memory_order_acquire);
    if (next == nullptr) {
      Node* expected = &n;
      if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return;
      }
      // A waiter swapped itself in as the tail and is about to link itself.
      while ((next = n.next.load(std::memory_order_acquire)) == nullptr) kit::internal::cpuRelax();
    }
    // Read before the hand-over: once it is first, a spinning waiter may be
    // gone from its node.
    std::atomic<uint32_t>* parker = next->parker;
    if (next->state.exchange(kFirst, std::memory_order_acq_rel) == kParked) {
      // It sleeps until its word is set: its node and word are still there.
      parker->store(1, std::memory_order_release);
      parker->notify_one();
    }
  }

  std::atomic<uint32_t> word_{kFree};
  std::atomic<Node*> tail_{nullptr};
};

}  // namespace tavrin::internal
