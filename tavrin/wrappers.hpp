// The subscriber vocabulary shared by every topic.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace tavrin {

// Subscriber<T> is a callback that takes one message by const reference and
// returns whether it stays subscribed: false removes it, and that call is the last it
// receives. A subscriber leaves by returning false, or from outside through
// the Subscription handle that Connect returns (tavrin/subscription.hpp). A
// topic keeps its own copy of the callback, so the
// same callback subscribed twice is two independent subscriptions, each with
// its own copy of whatever state it captured: a subscriber must therefore be
// copyable (checked at compile time, with an error that says so).
//
// Messages are not copied for subscribers: each reads the one stored
// message through a const reference. A callable that takes the message by
// value may still be subscribed; it gets its own copy at its call, as it
// asked (on its own stack: take a large message by const reference). A
// message type need only be movable; a move-only one works where every
// subscriber takes it by const reference.
template <class T>
using Subscriber = std::function<bool(const T&)>;

namespace internal {
// isSubscriber checks a callable offered as a subscriber of T, with readable
// errors, and tells whether it may be converted.
template <class F, class T>
constexpr bool isSubscriber() {
  static_assert(std::is_copy_constructible_v<F>,
                "tavrin: a subscriber must be copyable (a topic keeps its own copy); capture "
                "a std::shared_ptr instead of a std::unique_ptr");
  static_assert(std::is_invocable_r_v<bool, F&, const T&>,
                "tavrin: a subscriber takes one message of the topic's type (by const "
                "reference; by value only if the type is copyable) and returns bool (true: stay "
                "subscribed)");
  return std::is_copy_constructible_v<F> && std::is_invocable_r_v<bool, F&, const T&>;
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

// A topic's message type: stored once, moved at most once, read by every
// subscriber through a const reference.
template <class T>
inline constexpr bool kMovableMessage =
    std::is_object_v<T> && !std::is_const_v<T> && std::is_move_constructible_v<T>;
}  // namespace internal

// NoOp returns a new subscriber that ignores its message and always stays.
template <class T>
Subscriber<T> NoOp() {
  return [](const T&) { return true; };
}

}  // namespace tavrin
