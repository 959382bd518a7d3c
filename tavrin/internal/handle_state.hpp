// HandleState: what a Subscription handle shares with the guard that
// stands for its callback in a topic's list. Not API.
//
//   auto state = std::make_shared<CallbackState<T>>(fn);
//   Subscriber<T> guard = Guarded<T>{state};   // what the topic calls
//   ...
//   state->end();   // Unsubscribe: no call runs afterwards, none starts
//
// Contract. end() returns once no call of the callback is running on
// another thread, and no call starts afterwards; it then lets go of the
// callback. From inside a running call (the same thread) it returns at
// once, and leave() lets go of the callback when that call returns. Calls
// of one subscription never overlap: a topic calls it from one delivery at
// a time.
//
// Invariants.
//  - `inCall_` is the token of the thread running a call, or null: only the
//    calling thread writes it, in enter() and leave().
//  - `ended_` only goes from false to true, in end().
//  - The callback is let go of exactly once (`released_`), by end() or by
//    leave(), and only when no call is running on another thread.
//  - `parked_` turns true when an end() is about to sleep on `wake_`, and
//    stays true; `wake_` may collect releases nobody takes.
//
// Memory ordering.
//  - enter() stores `inCall_`, then loads `ended_`; end() stores `ended_`,
//    then loads `inCall_`; all four sequentially consistent, so either the
//    call sees the end (and does not run), or the end sees the call (and
//    waits for it).
//  - leave() stores `inCall_ = null` with release (pairs with the acquire
//    load in end()'s wait, so the callback's effects happen before end()
//    returns), then reads `parked_` and, when set, wakes the waiter. There
//    is no fence between that store and that load: a fence per call would
//    double what a call costs, for the rare end() that waits. So a leave()
//    that races an end() about to park, within nanoseconds, may miss it;
//    end() therefore parks with a timeout that doubles (50 us up to 20 ms)
//    and looks again: a missed wake costs at most one timeout, never a
//    hang. A call that ends without a waiter makes no system call.
//
// Waiting. end() spins for kSpinHandOver pauses, then parks until leave()
// wakes it: a 200 ms callback costs one sleep and one wake (a dozen timed
// looks at most, if the wake was missed), not a poll every few
// microseconds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <utility>

#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

class HandleState {
 public:
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  virtual ~HandleState() = default;

  // enter starts a call of the callback: false (no call) once ended.
  bool enter() noexcept {
    TAVRIN_DCHECK(inCall_.load(std::memory_order_relaxed) == nullptr);
    inCall_.store(thisThread(), std::memory_order_seq_cst);
    if (ended_.load(std::memory_order_seq_cst)) {
      clearCall();
      return false;
    }
    return true;
  }

  // leave ends a call; true when the subscription was ended during it (the
  // callback is then let go of here, after it returned).
  bool leave() noexcept {
    const bool ended = ended_.load(std::memory_order_acquire);
    if (ended) releaseCallback();
    clearCall();
    return ended;
  }

  // end marks the subscription ended and, unless called from inside its own
  // running call, waits for a call running elsewhere and lets go of the
  // callback.
  void end() noexcept {
    if (!ended_.exchange(true, std::memory_order_seq_cst)) {
      if (auto flag = sweep_.lock()) flag->store(true, std::memory_order_release);
    }
    const void* running = inCall_.load(std::memory_order_seq_cst);
    if (running == thisThread()) return;  // inside the call: leave() finishes the job
    if (running != nullptr) awaitCall();
    releaseCallback();
  }

  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  // Where to tell the topic that one of its subscriptions ended (may be
  // empty): it sweeps its list before reporting a count.
  void setSweepFlag(std::weak_ptr<std::atomic<bool>> f) noexcept { sweep_ = std::move(f); }

 protected:
  virtual void destroyCallback() noexcept = 0;

 private:
  // A token per thread, cheaper to get than std::thread::id.
  static const void* thisThread() noexcept {
    static thread_local const char token = 0;
    return &token;
  }

  // Ends the running call's mark and wakes an end() parked for it.
  void clearCall() noexcept {
    inCall_.store(nullptr, std::memory_order_release);
    if (parked_.load(std::memory_order_relaxed)) wake_.release();
  }

  // Waits until no call runs: spins, then parks (timed: see the header).
  void awaitCall() noexcept {
    auto gone = [this] { return inCall_.load(std::memory_order_acquire) == nullptr; };
    if (kit::internal::SpinUntil(kit::internal::kSpinHandOver, gone)) return;
    parked_.store(true, std::memory_order_seq_cst);
    std::chrono::microseconds timeout{50};
    while (!gone()) {
      (void)wake_.try_acquire_for(timeout);
      timeout = std::min<std::chrono::microseconds>(timeout * 2, std::chrono::milliseconds(20));
    }
  }

  void releaseCallback() noexcept {
    if (!released_.exchange(true, std::memory_order_acq_rel)) destroyCallback();
  }

  std::atomic<const void*> inCall_{nullptr};  // the thread calling the callback now, if any
  std::atomic<bool> ended_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> parked_{false};         // an end() may sleep on wake_
  std::counting_semaphore<> wake_{0};       // released by leave() for a parked end()
  std::weak_ptr<std::atomic<bool>> sweep_;  // does not keep the topic alive
};

template <class T>
class CallbackState final : public HandleState {
 public:
  explicit CallbackState(Subscriber<T> f) : fn(std::move(f)) {}
  Subscriber<T> fn;

 private:
  void destroyCallback() noexcept override { Subscriber<T>().swap(fn); }
};

// Guarded: what a topic keeps in its list for a subscription with a handle.
template <class T>
struct Guarded {
  std::shared_ptr<CallbackState<T>> s;
  bool operator()(const T& msg) const {
    if (!s->enter()) return false;
    bool keep = false;
    try {
      keep = s->fn(msg);
    } catch (...) {
      (void)s->leave();
      throw;
    }
    return !s->leave() && keep;
  }
};

// Whether `fn` is a guarded subscription that has been ended through its
// handle (a topic drops it when it sweeps its list).
template <class T>
bool endedThroughHandle(const Subscriber<T>& fn) noexcept {
  const Guarded<T>* g = fn.template target<Guarded<T>>();
  return g != nullptr && g->s->ended();
}

}  // namespace tavrin::internal
