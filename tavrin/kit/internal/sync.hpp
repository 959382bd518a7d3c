// Low-level building blocks shared by the kit: a futex mutex, a thread parker
// and the waiter records that every waiting operation is built on. Not API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tavrin/kit/internal/spin.hpp"

namespace tavrin::kit::internal {

// ParkingMutex: a four-byte mutex for the kit's short internal critical
// sections (no user code ever runs under it). A contended lock spins for
// kSpinHandOver looks, then parks on a futex through std::atomic
// wait/notify; an unlock wakes one parked thread, and makes no system call
// when none parked. Not re-entrant.
class ParkingMutex {
 public:
  void lock() noexcept {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lockSlow();
  }

  bool try_lock() noexcept {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void lockSlow() noexcept {
    if (SpinUntil(kSpinHandOver, [this] {
          uint32_t expected = 0;
          return state_.load(std::memory_order_relaxed) == 0 &&
                 state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
        })) {
      return;
    }
    // 2 means "locked, maybe with sleepers": the unlocker then wakes one.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
  }

  std::atomic<uint32_t> state_{0};
};

// Waiter: one waiting operation (a channel send or receive, a whole
// multi-way wait, a semaphore acquire). Whoever completes the operation
// claims the waiter, fills in the outcome and, after releasing every internal
// lock, calls `resume`. A waiter is either a parked thread (ThreadWaiter) or
// a continuation: a record whose `resume` does the rest of the work on the
// completing thread, or schedules it.
struct Waiter {
  // 0 while waiting; the first operation to move it to 1 owns the completion.
  std::atomic<uint32_t> state{0};
  // Index of the case of a multi-way wait that completed.
  uint16_t fired = 0;
  // Receive: a value was delivered (false: the channel was closed).
  // Send: the value was taken (false: the channel was closed).
  bool ok = false;
  void (*resume)(Waiter*) = nullptr;

  bool tryClaim() noexcept {
    uint32_t expected = 0;
    return state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }
};

// Node: a waiter's entry in one queue. A multi-way wait has one node per case,
// all pointing at the same Waiter. A channel's nodes are SlotNodes that also
// hold the value to take (a send) or the slot to fill (a receive).
struct Node {
  Node* next = nullptr;
  Waiter* waiter = nullptr;
  uint16_t index = 0;
};

template <class U>
struct SlotNode : Node {
  SlotNode() = default;
  explicit SlotNode(U v) : slot(std::move(v)) {}
  U slot{};
};

// Intrusive FIFO of nodes, singly linked; guarded by its owner's lock.
// Removing a node from the middle walks the queue: only a multi-way wait's
// cleanup does that, and the queues it waits in are short.
class NodeQueue {
 public:
  void push(Node* n) noexcept {
    n->next = nullptr;
    if (tail_) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
  }

  Node* pop() noexcept {
    Node* n = head_;
    if (n) {
      head_ = n->next;
      if (!head_) tail_ = nullptr;
      n->next = nullptr;
    }
    return n;
  }

  // Takes `n` out if it is still queued here.
  void remove(Node* n) noexcept {
    Node* prev = nullptr;
    for (Node* c = head_; c; prev = c, c = c->next) {
      if (c != n) continue;
      if (prev) {
        prev->next = n->next;
      } else {
        head_ = n->next;
      }
      if (tail_ == n) tail_ = prev;
      n->next = nullptr;
      return;
    }
  }

  // Pops the first node whose waiter can still be claimed; nodes of multi-way
  // waits that another operation already completed are dropped on the way.
  Node* popClaimed() noexcept {
    while (Node* n = pop()) {
      if (n->waiter->tryClaim()) return n;
    }
    return nullptr;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// Resumptions collected under a lock and run once it is released: a
// continuation may send on, receive from or close the very object that
// resumed it.
class ResumeList {
 public:
  ResumeList() = default;
  ResumeList(const ResumeList&) = delete;
  ResumeList& operator=(const ResumeList&) = delete;
  ~ResumeList() { run(); }

  void add(Waiter* w) noexcept {
    if (count_ < kInline) {
      inline_[count_++] = w;
    } else {
      // Rare (a close with many waiters): chain through a heap overflow.
      overflow_.push_back(w);
    }
  }

  void run() noexcept {
    std::size_t n = count_;
    count_ = 0;
    for (std::size_t i = 0; i < n; ++i) inline_[i]->resume(inline_[i]);
    if (!overflow_.empty()) {
      auto rest = std::move(overflow_);
      overflow_.clear();
      for (Waiter* w : rest) w->resume(w);
    }
  }

 private:
  static constexpr std::size_t kInline = 4;
  Waiter* inline_[kInline] = {};
  std::size_t count_ = 0;
  std::vector<Waiter*> overflow_;
};

// ThreadWaiter: a waiter that parks the calling thread. Lives on the waiting
// thread's stack, so `resume` must not touch it once wait() may return.
//
// The two sides agree through `phase_`. The waiter spins on it for a short
// while; to park, it moves it from kWaiting to kParking, and from then on it
// returns only after seeing `done_` under the mutex. `resume` exchanges it to
// kDone: if it was kWaiting, the waiter is still spinning (or about to fail
// its move to kParking) and returns on seeing kDone, so the exchange is
// resume's last touch and neither side takes the mutex; if it was kParking,
// resume sets `done_` and notifies under the mutex, and the waiter cannot
// return before it takes that mutex after resume let go. The exchange
// releases, and the waiter's loads acquire, the outcome the completer wrote
// before calling resume.
struct ThreadWaiter : Waiter {
  ThreadWaiter() noexcept { resume = &wake; }

  // wait() returns once `resume` has run. Spins for kSpinHandOver looks
  // before it parks.
  void wait() noexcept {
    if (SpinUntil(kSpinHandOver,
                  [this] { return phase_.load(std::memory_order_acquire) == kDone; })) {
      return;
    }
    uint32_t expected = kWaiting;
    if (!phase_.compare_exchange_strong(expected, kParking, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return;  // kDone: resume ran meanwhile and will not touch this again
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  static constexpr uint32_t kWaiting = 0;
  static constexpr uint32_t kParking = 1;
  static constexpr uint32_t kDone = 2;

  static void wake(Waiter* w) noexcept {
    auto* self = static_cast<ThreadWaiter*>(w);
    if (self->phase_.exchange(kDone, std::memory_order_acq_rel) == kWaiting) return;
    std::lock_guard lock(self->mu_);
    self->done_ = true;
    self->cv_.notify_one();
  }

  std::atomic<uint32_t> phase_{kWaiting};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace tavrin::kit::internal
