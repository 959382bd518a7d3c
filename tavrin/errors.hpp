// The errors topics report. Each is one process-wide value; the errors a
// topic returns wrap it, so recognise a condition by identity through the
// wrap chain:
//
//   if (kit::Is(topic->Publish(1), tavrin::ErrTopicClosed)) { ... }
//
// A separately made error with the same text is none of these. Made during
// start-up, before main, and never destroyed, so tasks still running while
// the process exits may use them; read-only. Thread-safe.
//
// Each also has a kind, a tavrin::Errc, which code() finds through the wrap
// chain for code that speaks std::error_code:
//
//   std::error_code ec = topic->Publish(1).code();
//   if (ec == tavrin::Errc::topic_full) { ... }
//   if (ec == std::errc::resource_unavailable_try_again) { ... }  // the same
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include "tavrin/kit/error.hpp"

namespace tavrin {

using kit::Error;

// The kinds of the topics' errors, as the values of ErrorCategory()'s
// std::error_codes. 0 is no kind.
enum class Errc : int {
  topic_closed = 1,  // ErrTopicClosed
  topic_full,        // ErrTopicFull; equals std::errc::resource_unavailable_try_again
  empty_subscriber,  // ErrEmptySubscriber; equals std::errc::invalid_argument
  reentrant_call,    // ErrReentrantCall; equals std::errc::resource_deadlock_would_occur
  invalid_lane,      // ErrInvalidLane; equals std::errc::invalid_argument
  feed_busy,         // ErrFeedBusy; equals std::errc::device_or_resource_busy
};

}  // namespace tavrin

// A tavrin::Errc converts to a std::error_code.
template <>
struct std::is_error_code_enum<tavrin::Errc> : std::true_type {};

namespace tavrin {

namespace internal {
class TopicCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::topic_closed:
        return "topic is closed";
      case Errc::topic_full:
        return "topic is full";
      case Errc::empty_subscriber:
        return "subscriber is empty";
      case Errc::reentrant_call:
        return "call from inside the topic's own delivery";
      case Errc::invalid_lane:
        return "lane capacity must be positive";
      case Errc::feed_busy:
        return "feed is already being consumed";
    }
    return "unknown tavrin error " + std::to_string(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<Errc>(value)) {
      case Errc::topic_full:
        return std::errc::resource_unavailable_try_again;
      case Errc::empty_subscriber:
      case Errc::invalid_lane:
        return std::errc::invalid_argument;
      case Errc::reentrant_call:
        return std::errc::resource_deadlock_would_occur;
      case Errc::feed_busy:
        return std::errc::device_or_resource_busy;
      default:
        return {value, *this};
    }
  }
};
}  // namespace internal

// The category of tavrin::Errc, named "tavrin". One object for the whole
// program, never destroyed.
inline const std::error_category& ErrorCategory() noexcept {
  static const std::error_category* const category = new internal::TopicCategory();
  return *category;
}

// make_error_code lets a tavrin::Errc stand where a std::error_code is wanted.
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

// ErrTopicClosed: the AsyncTopic is closing or closed; the call was refused
// and its value dropped. Text "topic is closed".
inline const Error& ErrTopicClosed = *new Error(kit::New("topic is closed", Errc::topic_closed));

// ErrEmptySubscriber: Subscribe was given an empty callback; nothing was
// registered.
inline const Error& ErrEmptySubscriber =
    *new Error(kit::New("subscriber is empty", Errc::empty_subscriber));

// ErrReentrantCall: a subscriber called Publish or Subscribe on the SyncTopic
// that is delivering to it, which would wait for itself; the call was
// refused.
inline const Error& ErrReentrantCall =
    *new Error(kit::New("call from inside the topic's own delivery", Errc::reentrant_call));

// ErrTopicFull: the AsyncTopic already holds as many pending messages as its
// WithMaxPending limit allows; the message was not accepted.
inline const Error& ErrTopicFull = *new Error(kit::New("topic is full", Errc::topic_full));

// ErrInvalidLane: a lane's capacity was 0 or less (tavrin/lane.hpp); nothing
// was subscribed.
inline const Error& ErrInvalidLane =
    *new Error(kit::New("lane capacity must be positive", Errc::invalid_lane));

// ErrFeedBusy: Next was awaited on a Feed that another coroutine is
// awaiting, or that a thread is iterating, at the same time; that call got
// nothing and the other goes on undisturbed.
inline const Error& ErrFeedBusy =
    *new Error(kit::New("feed is already being consumed", Errc::feed_busy));

}  // namespace tavrin
