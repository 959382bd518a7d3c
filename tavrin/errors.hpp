// The error every topic reports once it is closed.
#pragma once

#include "tavrin/kit/error.hpp"

namespace tavrin {

using kit::Error;

// ErrTopicClosed is the one process-wide value, text "topic is closed", that
// the errors of a closed AsyncTopic wrap. Recognise the condition by identity
// through the wrap chain:
//
//   if (kit::Is(topic->Publish(1), tavrin::ErrTopicClosed)) { ... }
//
// A separately made error with the same text is not ErrTopicClosed. Made
// during start-up, before main, and never destroyed, so tasks still running
// while the process exits may use it; read-only. Thread-safe.
inline const Error& ErrTopicClosed = *new Error(kit::New("topic is closed"));

}  // namespace tavrin
