// The two delivery passes: deliver one message to a list of subscribers and
// return the list of those that stay. Private to the library.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

// sequentialDeliveryOld calls every subscriber with `msg`, first to last, and
// returns a new list of those that returned true, in their order. Allocates
// that one list; `subscribers` is not modified. A throwing subscriber's
// exception passes through at once, leaving `subscribers` as it was. Not
// thread-safe: the caller owns the list.
template <class T>
std::vector<Subscriber<T>> sequentialDeliveryOld(T msg, std::vector<Subscriber<T>>& subscribers) {
  std::vector<Subscriber<T>> keepers;
  keepers.reserve(subscribers.size());
  for (const Subscriber<T>& callback : subscribers) {
    if (callback(msg)) keepers.push_back(callback);
  }
  return keepers;
}

// compactAfter is the rest of deliverCompacting's pass once subscriber
// `left` has left (every one before it stayed).
template <class T, class E, class Call>
[[gnu::noinline]] void compactAfter(const T& msg, std::vector<E>& subscribers, std::size_t left,
                                    Call& call) {
  E* const s = subscribers.data();
  auto last = static_cast<std::ptrdiff_t>(subscribers.size()) - 1;
  auto next = static_cast<std::ptrdiff_t>(left);
  for (;;) {  // s[next] has left
    while (last > next && !call(s[last], msg)) --last;
    if (last <= next) break;
    s[next] = std::move(s[last]);
    --last;
    ++next;
    while (next <= last && call(s[next], msg)) ++next;
    if (next > last) break;
  }
  subscribers.erase(subscribers.begin() + next, subscribers.end());
}

// deliverCompacting calls every subscriber with `msg` through `call(subscriber,
// msg)`, which returns whether it stays, and compacts `subscribers` in place
// to those that stay: the slot of one that leaves is refilled from the back
// of the list, so the survivors' order is not kept. Call order: from the
// front while subscribers stay; at each one that leaves, from the back
// towards the front until one stays (it moves into the freed slot) or the
// back reaches the freed slot. Allocates nothing and keeps the list's
// storage. If `call` throws, the exception passes through at once and
// `subscribers` may already hold moved survivors twice and have lost those
// whose slots they took: do not reuse it. Not thread-safe: the caller owns
// the list.
//
// The list may hold subscribers or records that carry one (`call` knows
// which): the topics keep each subscription's id beside its callback.
//
// Returns whether any subscriber left (the list changed). The pass from the
// front is a plain call per subscriber; the first that leaves hands the
// rest to compactAfter, kept out of line so that the common pass, where
// everyone stays, stays small where it is inlined.
template <class T, class E, class Call>
bool deliverCompacting(const T& msg, std::vector<E>& subscribers, Call&& call) {
  E* const first = subscribers.data();
  E* const end = first + subscribers.size();
  for (E* e = first; e != end; ++e) {
    if (!call(*e, msg)) [[unlikely]] {
      compactAfter(msg, subscribers, static_cast<std::size_t>(e - first), call);
      return true;
    }
  }
  return false;
}

// sequentialDeliveryNew calls every subscriber with `msg` exactly once and
// returns those that returned true, compacted in place: the slot of one that
// leaves is refilled from the back of the list, so the survivors' order is
// not kept. Call order: from the front while subscribers stay; at each one
// that leaves, from the back towards the front until one stays (it moves into
// the freed slot) or the back reaches the freed slot. The result takes over
// the storage of `subscribers` (capacity unchanged), allocating nothing;
// `subscribers` is left empty. If a subscriber throws, the exception passes
// through at once and `subscribers` may already hold moved survivors twice
// and have lost those whose slots they took: do not reuse it. Not
// thread-safe: the caller owns the list.
template <class T>
std::vector<Subscriber<T>> sequentialDeliveryNew(T msg, std::vector<Subscriber<T>>& subscribers) {
  (void)deliverCompacting(msg, subscribers,
                          [](const Subscriber<T>& s, const T& m) { return s(m); });
  return std::move(subscribers);
}

}  // namespace tavrin::internal
