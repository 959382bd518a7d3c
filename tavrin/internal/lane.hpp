// LaneState<T>: one lane: a bounded queue of shared messages that the
// topic's delivery task fills and a task of the lane's own drains into one
// subscriber. Not API (the options are in tavrin/lane.hpp).
//
//   auto lane = std::make_shared<LaneState<T>>(fn, id, options, failureHook);
//   // The delivery task, for each message:
//   if (!lane->Offer(shared, slowHook)) { /* ended: drop it from the list */ }
//   // The delivery task, at the topic's end:
//   lane->Seal([] { /* the lane holds nothing more */ });
//   lane->DropRest();   // the close's bound passed
//
// Contract.
//  - Messages reach the subscriber in the order they were offered, one call
//    at a time, on the lane's task (scheduled on the pool when the queue
//    turns non-empty, gone when it is empty: an idle lane holds no thread).
//  - Offer never waits, except under Overflow::kWait while the queue is
//    full (until room comes or the lane ends).
//  - Every offered message is delivered, dropped (and counted by reason),
//    or still pending: accepted == delivered + dropped + pending.
//  - The callback given to Seal runs exactly once, outside the lock, when
//    the lane has nothing more to do: its queue is empty (or it ended) and
//    no call is running; or when DropRest ran (then a call still running
//    finishes on its thread and gets nothing more).
//
// The lane's task takes the whole queue in one batch and delivers it outside
// the lock, so a batch in hand is not counted against the capacity (a lane
// holds at most twice its capacity); it counts as pending.
//
// Invariants. Everything but the counters is guarded by `mu_`. `scheduled_`
// is true while a task of the lane is submitted or running: only one at a
// time. Once `ended_`, the queue stays empty and Offer refuses. `drained_`
// (the Seal callback) is taken out exactly once.
//
// Memory ordering. The counters are written under `mu_` and read without it
// (relaxed): a snapshot sees each as of some moment. The queue, the flags
// and the callback pass between the delivery task and the lane's task
// through `mu_` alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "tavrin/failure.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

// Whether a lane keeps its own copy of each message rather than a share of
// the topic's: for small trivially copyable messages a copy costs less than
// a reference count that every lane of the topic increments and decrements
// on one line.
template <class T>
inline constexpr bool kLaneCopies = kInlineMessage<T>&& std::is_trivially_copyable_v<T>;

template <class T>
class LaneState : public std::enable_shared_from_this<LaneState<T>> {
 public:
  using Item = std::conditional_t<kLaneCopies<T>, T, std::shared_ptr<const T>>;

  LaneState(Subscriber<T> fn, uint64_t id, LaneOptions o, FailureHook onFailure)
      : fn_(std::move(fn)), id_(id), options_(o), failure_(std::move(onFailure)) {}

  uint64_t Id() const noexcept { return id_; }

  // The subscriber (the topic looks at it for a handle that ended it).
  const Subscriber<T>& Fn() const noexcept { return fn_; }

  // Offer queues `msg` (the delivery task only): a copy of `msg`, or
  // `*shared`, the topic's shared node of it (kLaneCopies). False once the
  // lane has ended: the topic then drops it from its list. `slow` hears of
  // the first drop of an episode.
  bool Offer(const T& msg, const std::shared_ptr<const T>* shared,
             const std::function<void(const SlowSubscriber&)>& slow) {
    bool schedule = false;
    bool report = false;
    {
      std::unique_lock lock(mu_);
      if (ended_) return false;
      add(accepted_, 1);
      bool full = static_cast<int64_t>(q_.size()) >= options_.capacity;
      if (full && options_.overflow == Overflow::kWait) {
        room_.wait(lock, [this] {
          return ended_ || dropped_ || static_cast<int64_t>(q_.size()) < options_.capacity;
        });
        if (ended_ || dropped_) {
          add(ended_ ? droppedEnded_ : droppedClose_, 1);
          return !ended_;
        }
        full = false;
      }
      if (full && options_.overflow == Overflow::kEnd) {
        add(droppedEnded_, static_cast<uint64_t>(q_.size()) + 1);
        endLocked();
        return false;
      }
      if (!full) {
        inEpisode_ = false;  // it had room: a later drop starts a new episode
      } else {
        add(droppedOverflow_, 1);
        report = startEpisode();
        if (options_.overflow == Overflow::kDropOldest) {
          q_.pop_front();
          size_.store(static_cast<int64_t>(q_.size()), std::memory_order_relaxed);
        }
      }
      if (!full || options_.overflow == Overflow::kDropOldest) {
        if constexpr (kLaneCopies<T>) {
          q_.push_back(msg);
        } else {
          q_.push_back(*shared);
        }
        const auto size = static_cast<int64_t>(q_.size());
        size_.store(size, std::memory_order_relaxed);
        if (size > highWater_.load(std::memory_order_relaxed)) {
          highWater_.store(size, std::memory_order_relaxed);
        }
      }
      if (!scheduled_ && !q_.empty()) schedule = scheduled_ = true;
    }
    if (report && slow) slow(SlowSubscriber{id_, droppedOverflow_.load(std::memory_order_relaxed)});
    if (schedule) start();
    return true;
  }

  // Seal: no more offers; `drained` runs once the lane holds nothing more
  // (at once if it holds nothing now). The delivery task only, once.
  void Seal(std::function<void()> drained) {
    std::unique_lock lock(mu_);
    drained_ = std::move(drained);
    if (scheduled_ && !dropped_) return;  // its task calls it when its call returns
    std::function<void()> fn = std::exchange(drained_, nullptr);
    lock.unlock();
    if (fn) fn();
  }

  // DropRest: the close's bound passed: drops what the lane holds (a call
  // running now finishes on its thread and gets nothing more) and runs the
  // Seal callback if it has not run. Thread-safe.
  void DropRest() {
    std::unique_lock lock(mu_);
    add(droppedClose_, static_cast<uint64_t>(q_.size()));
    q_.clear();
    size_.store(0, std::memory_order_relaxed);
    dropped_.store(true, std::memory_order_release);
    room_.notify_all();
    std::function<void()> fn = std::exchange(drained_, nullptr);
    lock.unlock();
    if (fn) fn();
  }

  LaneStats Stats() const {
    std::lock_guard lock(mu_);
    LaneStats s;
    s.subscription = id_;
    s.capacity = options_.capacity;
    s.pending = static_cast<int64_t>(q_.size()) + inBatch_.load(std::memory_order_relaxed);
    s.highWater = highWater_.load(std::memory_order_relaxed);
    s.accepted = accepted_.load(std::memory_order_relaxed);
    s.delivered = delivered_.load(std::memory_order_relaxed);
    s.dropped.overflow = droppedOverflow_.load(std::memory_order_relaxed);
    s.dropped.closeTimeout = droppedClose_.load(std::memory_order_relaxed);
    s.dropped.laneEnded = droppedEnded_.load(std::memory_order_relaxed);
    s.failures = failures_.load(std::memory_order_relaxed);
    s.ended = ended_;
    return s;
  }

 private:
  static const T& open(const Item& item) noexcept {
    if constexpr (kLaneCopies<T>) {
      return item;
    } else {
      return *item;
    }
  }

  static void add(std::atomic<uint64_t>& c, uint64_t n) noexcept {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // A drop: true when it starts an episode (the hook hears of it).
  bool startEpisode() noexcept {
    if (inEpisode_) return false;
    inEpisode_ = true;
    return true;
  }

  // Ends the subscription under the lock: drops what is queued (counted by
  // the caller), refuses later offers, lets a waiting Offer go.
  void endLocked() {
    ended_ = true;
    q_.clear();
    size_.store(0, std::memory_order_relaxed);
    room_.notify_all();
  }

  void start() {
    if (options_.executor) {
      options_.executor([self = this->shared_from_this()] { self->run(); });
    } else {
      kit::Go([self = this->shared_from_this()] { self->run(); });
    }
  }

  // The lane's task: takes what the queue holds in one batch and calls the
  // subscriber with each message; when the queue is empty it watches it for
  // a little while (a stream that pauses briefly goes on without a trip
  // through the pool), then goes idle, or runs the Seal callback.
  void run() {
    std::deque<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (q_.empty() || ended_ || dropped_) {
          // On a user's executor the task never spins: it would hold the loop.
          if (!ended_ && !dropped_ && !options_.executor && idleSpin(lock)) continue;
          scheduled_ = false;
          std::function<void()> fn = std::exchange(drained_, nullptr);
          lock.unlock();
          if (fn) fn();
          return;
        }
        batch.swap(q_);  // q_ takes the spent batch's storage
        size_.store(0, std::memory_order_relaxed);
        inBatch_.store(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
        room_.notify_all();
      }
      if (!deliverBatch(batch)) return;
    }
  }

  // With the queue empty and the lock held: watches for new input without
  // the lock; true (the lock held again) when some came.
  bool idleSpin(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    (void)kit::internal::SpinUntil(
        kit::internal::kSpinLoopIdle, [this] { return size_.load(std::memory_order_relaxed) != 0; },
        kit::internal::kLoopIdleLookEvery);
    lock.lock();
    // Whatever the spin saw: an Offer made while the lock was free found the
    // task scheduled and started none, so what it queued is this task's.
    return !q_.empty();
  }

  // Delivers a batch, in order; false when the lane has ended with it. A
  // DropRest meanwhile drops what is left of it.
  bool deliverBatch(std::deque<Item>& batch) {
    while (!batch.empty()) {
      if (dropped_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        add(droppedClose_, static_cast<uint64_t>(batch.size()));
        batch.clear();
        inBatch_.store(0, std::memory_order_relaxed);
        break;
      }
      Item msg = std::move(batch.front());
      batch.pop_front();
      inBatch_.store(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
      if (!deliver(open(msg), batch)) return false;
    }
    return true;
  }

  // One call; false when the lane has ended with it (what is left of
  // `batch` is then dropped).
  bool deliver(const T& msg, std::deque<Item>& batch) {
    bool stays = false;
    bool threw = false;
    try {
      stays = failure_.Subscriber([&] { return fn_(msg); }, id_, &threw);
    } catch (...) {
      // No failure hook: the exception leaves the lane's task, as it would
      // leave the delivery task; the lane ends first, so the close is not
      // held up by it.
      finish(true, batch);
      throw;
    }
    add(delivered_, 1);
    if (stays) return true;
    finish(threw, batch);
    return false;
  }

  // The subscription ended (left, threw, or its handle ended it): drop the
  // rest, and run the Seal callback if it is due.
  void finish(bool failed, std::deque<Item>& batch) {
    std::unique_lock lock(mu_);
    if (failed) add(failures_, 1);
    add(droppedEnded_, static_cast<uint64_t>(q_.size() + batch.size()));
    batch.clear();
    inBatch_.store(0, std::memory_order_relaxed);
    endLocked();
    scheduled_ = false;
    std::function<void()> fn = std::exchange(drained_, nullptr);
    lock.unlock();
    if (fn) fn();
  }

  const Subscriber<T> fn_;
  const uint64_t id_;
  const LaneOptions options_;
  const FailurePolicy failure_;

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Item> q_;
  bool scheduled_ = false;
  bool ended_ = false;
  // DropRest ran: written under mu_, also read without it by the batch in
  // hand (release/acquire).
  std::atomic<bool> dropped_{false};
  bool inEpisode_ = false;  // the delivery task's: dropping since the lane last had room
  // Read without the lock: the queue's size (written under it) for the idle
  // spin, the batch in hand for Stats.
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> inBatch_{0};
  std::function<void()> drained_;

  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> droppedOverflow_{0};
  std::atomic<uint64_t> droppedClose_{0};
  std::atomic<uint64_t> droppedEnded_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<int64_t> highWater_{0};
};

}  // namespace tavrin::internal
