// The subscriber vocabulary shared by every topic.
#pragma once

#include <functional>

namespace tavrin {

// Subscriber<T> is a callback that takes one message by value and returns
// whether it stays subscribed: false removes it, and that call is the last it
// receives. Returning false is the only way to leave a topic; there are no
// subscription handles. A topic keeps its own copy of the callback, so the
// same callback subscribed twice is two independent subscriptions, each with
// its own copy of whatever state it captured.
template <class T>
using Subscriber = std::function<bool(T)>;

// NoOp returns a new subscriber that ignores its message and always stays.
template <class T>
Subscriber<T> NoOp() {
  return [](T) { return true; };
}

}  // namespace tavrin
