// The subscriber vocabulary shared by every topic.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace tavrin {

// Subscriber<T> is a callback that takes one message by value and returns
// whether it stays subscribed: false removes it, and that call is the last it
// receives. A subscriber leaves by returning false, or from outside through
// the Subscription handle that Connect returns (tavrin/subscription.hpp). A
// topic keeps its own copy of the callback, so the
// same callback subscribed twice is two independent subscriptions, each with
// its own copy of whatever state it captured. A subscriber must therefore be
// copyable, and so must the message type (each subscriber gets its own copy):
// both are checked at compile time, with an error that says so.
template <class T>
using Subscriber = std::function<bool(T)>;

namespace internal {
// isSubscriber checks a callable offered as a subscriber of T, with readable
// errors, and tells whether it may be converted.
template <class F, class T>
constexpr bool isSubscriber() {
  static_assert(std::is_copy_constructible_v<F>,
                "tavrin: a subscriber must be copyable (a topic keeps its own copy); capture "
                "a std::shared_ptr instead of a std::unique_ptr");
  static_assert(std::is_invocable_r_v<bool, F&, T>,
                "tavrin: a subscriber takes one message of the topic's type and returns bool "
                "(true: stay subscribed)");
  return std::is_copy_constructible_v<F> && std::is_invocable_r_v<bool, F&, T>;
}

// asSubscriber turns a callable offered to Subscribe or Connect into a
// Subscriber<T>, after isSubscriber's checks; nullptr becomes an empty one
// (which the topic then refuses).
template <class T, class F>
Subscriber<T> asSubscriber(F&& fn) {
  using D = std::remove_cvref_t<F>;
  if constexpr (std::is_null_pointer_v<D>) {
    return Subscriber<T>();
  } else if constexpr (isSubscriber<D, T>()) {
    return Subscriber<T>(std::forward<F>(fn));
  } else {
    return Subscriber<T>();  // not reached: isSubscriber failed to compile
  }
}

// A topic's message type: each message is copied to every subscriber.
template <class T>
inline constexpr bool kCopyableMessage =
    std::is_copy_constructible_v<T>&& std::is_move_constructible_v<T>;
}  // namespace internal

// NoOp returns a new subscriber that ignores its message and always stays.
template <class T>
Subscriber<T> NoOp() {
  return [](T) { return true; };
}

}  // namespace tavrin
