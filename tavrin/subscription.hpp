// Subscription: a handle on one subscription, for leaving a topic from
// outside the callback.
//
//   auto [sub, err] = topic->Connect([this](int64_t v) { use(v); return true; });
//   if (err) { ... }          // refused: `sub` is empty
//   ...
//   sub.Unsubscribe();        // from now on the callback never runs again
//
// The promise. Once Unsubscribe() has returned, the callback is not running
// and will never be called again, so whatever it captured may be destroyed
// right after; the topic also lets go of the callback itself at that point.
// Called from inside that same callback, Unsubscribe cannot wait for itself:
// it returns at once and takes effect when the current call returns (the
// callback is then let go of, and never called again).
//
// Unsubscribe never waits for the topic, only for a call of this callback
// that is running on another thread; so it returns promptly on a topic that
// is closing or closed, and it may be called from a subscriber of any topic.
// The destructor unsubscribes; Release() lets the handle go without ending
// the subscription (the callback then leaves as a plain subscriber does, by
// returning false, or when the topic ends). Calling Unsubscribe twice, on an
// empty handle or after the topic ended does nothing.
//
// A subscription ended through its handle is removed from the topic's list
// at its next delivery (an AsyncTopic also removes it before the next
// onSubscribe count), exactly as one that returned false. Subscribers made
// with Subscribe, without a handle, pay nothing for this; one made with
// Connect pays one atomic exchange and a few plain loads and stores per call.
//
// Movable, not copyable. Not thread-safe itself: one handle is used by one
// thread at a time (it may be moved to another).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "tavrin/errors.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

namespace internal {

// The state a Subscription shares with the guard in the topic's list. A
// call marks itself with its thread's token and then looks for the end; the end
// is marked and then looks for a call: with both sequentially consistent,
// either the call sees the end (and does not run the callback) or the end
// sees the call (and waits for it, unless it is that call's own thread).
// Per call that is one exchange and two plain loads and stores.
class HandleState {
 public:
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  virtual ~HandleState() = default;

  // enter starts a call of the callback: false (no call) once ended. Calls
  // of one subscription never overlap: a topic calls it from one delivery
  // at a time.
  bool enter() noexcept {
    inCall_.store(thisThread(), std::memory_order_seq_cst);
    if (ended_.load(std::memory_order_seq_cst)) {
      inCall_.store(nullptr, std::memory_order_release);
      return false;
    }
    return true;
  }

  // leave ends a call; true when the subscription was ended during it (the
  // callback is then let go of here, after it returned).
  bool leave() noexcept {
    const bool ended = ended_.load(std::memory_order_acquire);
    if (ended) releaseCallback();
    inCall_.store(nullptr, std::memory_order_release);
    return ended;
  }

  // end marks the subscription ended and, unless called from inside its own
  // running call, waits for a call running elsewhere and lets go of the
  // callback. The wait spins, then yields, then sleeps briefly between
  // looks: it is rare, and as long as the running call.
  void end() noexcept {
    if (!ended_.exchange(true, std::memory_order_seq_cst)) {
      if (auto flag = sweep_.lock()) flag->store(true, std::memory_order_release);
    }
    if (inCall_.load(std::memory_order_seq_cst) == thisThread()) {
      return;  // inside the call: leave() finishes the job
    }
    for (int looks = 0; inCall_.load(std::memory_order_acquire) != nullptr; ++looks) {
      if (looks < 64) {
        kit::internal::cpuRelax();
      } else if (looks < 128) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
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

  void releaseCallback() noexcept {
    if (!released_.exchange(true, std::memory_order_acq_rel)) destroyCallback();
  }

  std::atomic<const void*> inCall_{nullptr};  // the thread calling the callback now, if any
  std::atomic<bool> ended_{false};
  std::atomic<bool> released_{false};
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
  bool operator()(T msg) const {
    if (!s->enter()) return false;
    bool keep = false;
    try {
      keep = s->fn(std::move(msg));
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

}  // namespace internal

class Subscription {
 public:
  // An empty handle: Unsubscribe does nothing.
  Subscription() noexcept = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Unsubscribe();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Unsubscribe(); }

  // Unsubscribe ends the subscription: see the header comment for the
  // promise. The handle is empty afterwards.
  void Unsubscribe() noexcept {
    if (auto s = std::move(s_)) s->end();
  }

  // Release lets the handle go without ending the subscription; the handle
  // is empty afterwards.
  void Release() noexcept { s_.reset(); }

  // true while the handle holds a subscription.
  explicit operator bool() const noexcept { return s_ != nullptr; }

  // Used by the topics: a handle on `state`.
  explicit Subscription(std::shared_ptr<internal::HandleState> state) noexcept
      : s_(std::move(state)) {}

 private:
  std::shared_ptr<internal::HandleState> s_;
};

namespace internal {
// connect is both topics' Connect: refuses an empty `fn` with `refusal`
// wrapping ErrEmptySubscriber, else subscribes a guard over it with
// `subscribe` and returns the handle (empty when that was refused).
// `sweep` is the topic's flag for ended handles, or empty.
template <class T, class S>
std::pair<Subscription, Error> connect(Subscriber<T> fn, const char* refusal,
                                       std::weak_ptr<std::atomic<bool>> sweep, S&& subscribe) {
  if (!fn) return {Subscription(), kit::Errorf(refusal, ErrEmptySubscriber)};
  auto state = std::make_shared<CallbackState<T>>(std::move(fn));
  state->setSweepFlag(std::move(sweep));
  if (Error err = subscribe(Subscriber<T>(Guarded<T>{state}))) return {Subscription(), err};
  return {Subscription(std::move(state)), Error()};
}
}  // namespace internal

}  // namespace tavrin
