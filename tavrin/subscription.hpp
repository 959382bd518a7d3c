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
// that is running on another thread (it spins briefly, then sleeps until
// that call returns: it does not poll); so it returns promptly on a topic
// that is closing or closed, and it may be called from a subscriber of any
// topic.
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
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "tavrin/errors.hpp"
#include "tavrin/internal/handle_state.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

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
