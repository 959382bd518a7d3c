// Envelope<T>: how one message waits in a topic's queue or a feed: inline
// when it is small, else in a node of its own, allocated once per publish.
// Not API.
//
//   Envelope<T> e = Seal<T>(msg);        // a copy (const T&) or a move (T&&), once
//   const T& m = Open(e);                // what every subscriber reads
//
// Contract. A message of any size is stored once and off the caller's
// stack: Seal constructs the inline value in place of the envelope or the
// boxed one straight on the heap, from the caller's reference. Nothing on
// the publish or delivery path holds a T by value in its frame; readers get
// a `const T&` to the stored message.
//
// Inline are messages of at most kInlineBytes whose move cannot throw (an
// int64_t, a std::string, a std::shared_ptr): moving them is as cheap as
// moving a pointer, and a steady stream of them allocates nothing. Larger
// ones (or ones whose move may throw) are boxed in a std::unique_ptr: one
// allocation per publish, and a queue entry of one pointer however large
// the message.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavrin::internal {

inline constexpr std::size_t kInlineBytes = 64;

template <class T>
inline constexpr bool kInlineMessage =
    sizeof(T) <= kInlineBytes&& std::is_nothrow_move_constructible_v<T>;

template <class T>
using Envelope = std::conditional_t<kInlineMessage<T>, T, std::unique_ptr<T>>;

// Seal returns what makes an envelope of `msg` (a T, or what a T is made
// from): for an inline message the reference itself, to be constructed in
// place by the caller (HandOff::Push, a channel send); for a boxed one the
// node, made on the heap from the reference.
template <class T, class U>
decltype(auto) Seal(U&& msg) {
  if constexpr (kInlineMessage<T> || std::is_same_v<std::remove_cvref_t<U>, std::unique_ptr<T>>) {
    // An inline message, or a node sealed already (an envelope handed on).
    return std::forward<U>(msg);
  } else {
    return std::make_unique<T>(std::forward<U>(msg));
  }
}

// Open returns the message an envelope holds.
template <class T>
const T& Open(const Envelope<T>& e) noexcept {
  if constexpr (kInlineMessage<T>) {
    return e;
  } else {
    return *e;
  }
}

// OpenMut returns the message an envelope holds, for a reader that owns
// the envelope and may move the message out.
template <class T>
T& OpenMut(Envelope<T>& e) noexcept {
  if constexpr (kInlineMessage<T>) {
    return e;
  } else {
    return *e;
  }
}

}  // namespace tavrin::internal
