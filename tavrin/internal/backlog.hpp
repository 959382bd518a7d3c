// Backlog: the WithMaxPending limit of a topic: how many accepted messages
// may wait for the delivery loop at once, and the callers that wait for
// room: PublishWait's threads and PublishAsync's suspended coroutines (or
// continuations). Not API.
//
//   Backlog b(1000);
//   if (!b.TryTake()) return ErrTopicFull;        // Publish
//   switch (b.WaitForRoom(ctx)) { ... }          // PublishWait: took one, or why not
//   ...
//   b.Give(1, true);                              // the loop took a message
//   if (b.AnyHeld()) { b.Promote(); sweep(); b.FireHeld(false); }   // the loop, after it
//
// Contract. A place is taken before a message is handed off and given back
// once the delivery loop has taken the message from the queue (or the
// hand-off was refused). At most `limit` places are taken at once. Give
// wakes every waiting PublishWait caller; each then tries again. For the
// suspended waiters Give takes the places itself, first come first served,
// and holds each waiter it took one for; the delivery loop fires them,
// outside the lock (AwaitQueue), after one more sweep of its queue, so that
// a coroutine that waited and resumes on another thread is still delivered
// in its order. A Give off the loop (a refused hand-off, a forgotten
// waiter's place) kicks the loop for that.
// Close (the topic refuses calls from now on) wakes them all too, and from
// then on every wait ends at once with kClosed, whether or not room comes:
// a closed topic must not keep a caller waiting for a delivery task that
// may be gone. A suspended waiter whose place was taken for it but whose
// awaiter went before it ran (its executor never ran the firing) gives the
// place back.
//
// Invariants. `pending_` is the number of places taken: it may exceed
// `limit_` for an instant while a failed TryTake gives its place straight
// back (that attempt made no room, so it wakes nobody). `waiters_` counts
// the callers inside WaitForRoom and the nodes in `async_`'s waiting list.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "tavrin/internal/await.hpp"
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

  // Give gives back `n` places and wakes the callers waiting for room: the
  // threads try again; for the suspended waiters it takes the places
  // itself, first come first served, and holds them for the delivery loop
  // to fire (FireHeld). `byLoop`: the delivery loop gives them, as it takes
  // messages, and fires them on this pass; any other caller kicks the loop.
  // Thread-safe.
  void Give(int64_t n, bool byLoop) {
    pending_.fetch_sub(n, std::memory_order_acq_rel);
    if (waiters_.load(std::memory_order_acquire) == 0) return;
    bool held = false;
    {
      std::lock_guard lock(mu_);
      if (threads_ > 0) cv_.notify_all();
      while (!closed_.load(std::memory_order_relaxed) && !async_.Empty() && TryTake()) {
        (void)async_.Hold(static_cast<uint8_t>(Wait::kTaken));
        waiters_.fetch_sub(1, std::memory_order_acq_rel);
        held = true;
      }
      if (held) anyHeld_.store(true, std::memory_order_relaxed);
    }
    if (held && !byLoop && kick_) kick_();
  }

  // Close marks the topic closed and wakes every waiter: the waiting ones
  // with kClosed, the held ones with their place (their hand-off is then
  // refused). Thread-safe.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_.store(true, std::memory_order_release);
      if (threads_ > 0) cv_.notify_all();
      while (async_.Hold(static_cast<uint8_t>(Wait::kClosed))) {
        waiters_.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    (void)FireHeld(true);
  }

  // For the delivery loop: whether suspended waiters are held (a relaxed
  // look; the loop looks on every pass of a limited topic).
  bool AnyHeld() const noexcept { return anyHeld_.load(std::memory_order_relaxed); }

  // Promote: the waiters held so far are due; the loop then sweeps its
  // queue once more and fires them with FireHeld. The sweep takes whatever
  // they pushed before they waited (Promote takes `mu_`, after their
  // registration under it), so what they push once resumed, maybe from
  // another thread, comes after it.
  void Promote() {
    std::lock_guard lock(mu_);
    async_.Promote();
  }

  // FireHeld: fires the waiters due (with `all`, the held ones too), one
  // at a time, outside the lock (a waiter fired here may publish again).
  // Returns how many.
  std::size_t FireHeld(bool all) {
    std::size_t fired = 0;
    for (;;) {
      AwaitNode* w = nullptr;
      {
        std::lock_guard lock(mu_);
        w = async_.TakeFiring();
        if (!w && all) {
          async_.Promote();
          w = async_.TakeFiring();
        }
        anyHeld_.store(async_.AnyHeld(), std::memory_order_relaxed);
      }
      if (!w) return fired;
      ++fired;
      wake(w);
    }
  }

  // The owner's kick: schedules the delivery loop (for a Give off the loop
  // that held waiters). Set once, before any suspended wait.
  void SetKick(std::function<void()> kick) { kick_ = std::move(kick); }

  enum class Wait : uint8_t { kWaiting = 0, kTaken, kClosed, kContextEnded };

  // The owner a posted firing keeps alive (the topic). Set once, before any
  // suspended wait.
  void SetOwner(std::weak_ptr<void> owner) noexcept { owner_ = std::move(owner); }

  // PollRoom: a suspended waiter's attempt: kTaken (a place is its),
  // kClosed, kContextEnded (its cancellation came), or kWaiting: `n` is
  // queued and is fired once one of those is decided (its outcome).
  Wait PollRoom(AwaitNode* n) {
    std::lock_guard lock(mu_);
    if (n->cancelled) return Wait::kContextEnded;
    if (closed_.load(std::memory_order_acquire)) return Wait::kClosed;
    // Counted before the try, as in WaitForRoom: a Give after the try sees it.
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    if (TryTake()) {
      waiters_.fetch_sub(1, std::memory_order_acq_rel);
      return Wait::kTaken;
    }
    async_.Wait(n);
    return Wait::kWaiting;
  }

  // CancelRoom: `n`'s cancellation came; fires it if it waits.
  void CancelRoom(AwaitNode* n) {
    bool taken;
    {
      std::lock_guard lock(mu_);
      n->cancelled = true;
      taken = async_.Take(n, static_cast<uint8_t>(Wait::kContextEnded));
      if (taken) waiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (taken) wake(n);
  }

  // ForgetRoom: `n`'s awaiter goes away: never fire it; a place taken for
  // it that it never used is given back.
  void ForgetRoom(AwaitNode* n) {
    AwaitQueue::Forgot was;
    {
      std::lock_guard lock(mu_);
      was = async_.Forget(n);
      if (was == AwaitQueue::Forgot::kWaiting) waiters_.fetch_sub(1, std::memory_order_acq_rel);
    }
    const bool decided = was == AwaitQueue::Forgot::kHeld || was == AwaitQueue::Forgot::kPosted;
    if (decided && n->outcome == static_cast<uint8_t>(Wait::kTaken)) Give(1, false);
  }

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
      ++threads_;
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
      --threads_;
    }
    wake.Reset();
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }

 private:
  // Only a posted firing needs the owner kept alive.
  void wake(AwaitNode* w) {
    AwaitQueue::Wake(w, w->posts() ? owner_.lock() : nullptr, mu_, async_);
  }

  std::weak_ptr<void> owner_;
  std::function<void()> kick_;
  AwaitQueue async_;
  std::atomic<bool> anyHeld_{false};  // async_.AnyHeld(), written under mu_
  const int64_t limit_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int32_t> waiters_{0};
  int32_t threads_ = 0;  // the threads inside WaitForRoom's wait; under mu_
  std::atomic<uint64_t> refused_{0};
  std::atomic<bool> closed_{false};  // set under mu_
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin::internal
