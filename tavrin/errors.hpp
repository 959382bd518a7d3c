// The errors topics report. Each is one process-wide value; the errors a
// topic returns wrap it, so recognise a condition by identity through the
// wrap chain:
//
//   if (kit::Is(topic->Publish(1), tavrin::ErrTopicClosed)) { ... }
//
// A separately made error with the same text is none of these. Made during
// start-up, before main, and never destroyed, so tasks still running while
// the process exits may use them; read-only. Thread-safe.
#pragma once

#include "tavrin/kit/error.hpp"

namespace tavrin {

using kit::Error;

// ErrTopicClosed: the AsyncTopic is closing or closed; the call was refused
// and its value dropped. Text "topic is closed".
inline const Error& ErrTopicClosed = *new Error(kit::New("topic is closed"));

// ErrEmptySubscriber: Subscribe was given an empty callback; nothing was
// registered.
inline const Error& ErrEmptySubscriber = *new Error(kit::New("subscriber is empty"));

// ErrReentrantCall: a subscriber called Publish or Subscribe on the SyncTopic
// that is delivering to it, which would wait for itself; the call was
// refused.
inline const Error& ErrReentrantCall =
    *new Error(kit::New("call from inside the topic's own delivery"));

// ErrTopicFull: the AsyncTopic already holds as many pending messages as its
// WithMaxPending limit allows; the message was not accepted.
inline const Error& ErrTopicFull = *new Error(kit::New("topic is full"));

// ErrInvalidLane: a lane's capacity was 0 or less (tavrin/lane.hpp); nothing
// was subscribed.
inline const Error& ErrInvalidLane = *new Error(kit::New("lane capacity must be positive"));

}  // namespace tavrin
