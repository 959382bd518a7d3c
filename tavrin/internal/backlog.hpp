// Backlog: the WithMaxPending limit of a topic: how many accepted messages
// may wait for the delivery loop at once, and the PublishWait callers that
// wait for room. Not API.
//
//   Backlog b(1000);
//   if (!b.TryTake()) return ErrTopicFull;        // Publish
//   switch (b.WaitForRoom(ctx)) { ... }          // PublishWait: took one, or why not
//   ...
//   b.Give(1);                                    // the loop took a message
//
// Contract. A place is taken before a message is handed off and given back
// once the delivery loop has taken the message from the queue (or the
// hand-off was refused). At most `limit` places are taken at once. Give
// wakes every waiting PublishWait caller; each then tries again. Close (the
// topic refuses calls from now on) wakes them too, and from then on every
// wait ends at once with kClosed, whether or not room comes: a closed topic
// must not keep a caller waiting for a delivery task that may be gone.
//
// Invariants. `pending_` is the number of places taken: it may exceed
// `limit_` for an instant while a failed TryTake gives its place straight
// back (that attempt made no room, so it wakes nobody). `waiters_` counts
// the callers inside WaitForRoom.
//
// Memory ordering. A waiter counts itself in `waiters_` and then tries
// under `mu_`; Give gives its places back and then reads `waiters_` (both
// acq_rel / acquire) and, when a waiter may be there, notifies under `mu_`.
// The waiter's try and its wait happen under `mu_`, so a Give whose notify
// it could miss has already given its places back before the try. The
// context's callback notifies under `mu_` as well.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tavrin/kit/context.hpp"

namespace tavrin::internal {

class Backlog {
 public:
  explicit Backlog(int64_t limit) noexcept : limit_(limit) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Refuse counts a call refused because no place was free. Thread-safe.
  void Refuse() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }

  // Refused returns how many calls Refuse counted. Thread-safe.
  uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

  // TryTake takes a place if one is free. Thread-safe.
  bool TryTake() noexcept {
    if (pending_.fetch_add(1, std::memory_order_acq_rel) < limit_) return true;
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }

  // Give gives back `n` places and wakes the callers waiting for room.
  // Thread-safe.
  void Give(int64_t n) {
    pending_.fetch_sub(n, std::memory_order_acq_rel);
    if (waiters_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  // Close marks the topic closed and wakes every waiter. Thread-safe.
  void Close() {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_release);
    cv_.notify_all();
  }

  enum class Wait { kTaken, kClosed, kContextEnded };

  // WaitForRoom waits until a place is taken for the caller (kTaken), the
  // topic is closed (kClosed, nothing taken) or `ctx` ends (kContextEnded,
  // nothing taken). Thread-safe.
  Wait WaitForRoom(const kit::Context& ctx) {
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    kit::Registration wake = ctx.AfterDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    Wait result = Wait::kTaken;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_.load(std::memory_order_acquire)) {
          result = Wait::kClosed;
          break;
        }
        if (TryTake()) break;
        if (ctx.Err()) {
          result = Wait::kContextEnded;
          break;
        }
        cv_.wait(lock);
      }
    }
    wake.Reset();
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }

 private:
  const int64_t limit_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int32_t> waiters_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> closed_{false};  // set under mu_
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin::internal
