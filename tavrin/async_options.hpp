// The options of an AsyncTopic (tavrin/async.hpp): its hooks and limits, set
// with the With... functions and applied in order by NewAsyncTopic.
//
//   auto topic = tavrin::NewAsyncTopic<int64_t>(
//       ctx, tavrin::WithOnClose([] { std::puts("drained"); }),
//       tavrin::WithMaxPending(1000));
//
// What an option costs a topic: nothing when it is not given. A topic with
// none holds only its core; the first option given, or the first use of a
// feature (a lane, a Feed, a Connect handle, a wait for the drain), makes
// the topic's extras once, freed with the topic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/failure.hpp"
#include "tavrin/internal/options.hpp"
#include "tavrin/lane.hpp"

namespace tavrin {

// AsyncTopicOptions: the hooks and limits of an AsyncTopic. An empty hook
// (say WithOnClose(nullptr)) does nothing, like the default.
struct AsyncTopicOptions {
  // Called once, on the delivery task, when the delivery loop has ended.
  // Empty by default: nothing is called.
  std::function<void()> onClose;
  // Called on the delivery task after each subscription was registered, with
  // the number of subscribers the topic then holds. Empty by default.
  std::function<void(int64_t count)> onSubscribe;
  // Empty by default: a subscriber or onSubscribe that throws ends the
  // delivery task. Set, it receives each such failure on the delivery task
  // and delivery goes on (see WithOnFailure, tavrin/failure.hpp).
  FailureHook onFailure;
  // 0 by default: no limit. Otherwise the most accepted messages that may
  // wait for the delivery task at once (see WithMaxPending).
  int64_t maxPending = 0;
  // Empty by default. Hears, on the delivery task, of each episode of drops
  // of a lane (see tavrin/lane.hpp, WithOnSlowSubscriber).
  std::function<void(const SlowSubscriber&)> onSlowSubscriber;
  // Unbounded by default: the close waits for the lanes as long as they
  // need (see WithCloseTimeout).
  std::optional<std::chrono::nanoseconds> closeTimeout;
};

// AsyncTopicOption: changes an options record; applied in order, so a later
// option overrides an earlier one.
using AsyncTopicOption = std::function<void(AsyncTopicOptions*)>;

// WithOnClose returns an option that sets onClose to `fn`.
inline AsyncTopicOption WithOnClose(std::function<void()> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onClose = fn; };
}

// WithOnSubscribe returns an option that sets onSubscribe to `fn`.
inline AsyncTopicOption WithOnSubscribe(std::function<void(int64_t count)> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onSubscribe = fn; };
}

// WithOnSlowSubscriber returns an option that sets onSlowSubscriber to `fn`:
// called on the delivery task once per episode of drops of a lane (the
// first drop after the lane last had room), with the subscription's id and
// how many its lane has dropped. An empty `fn` does nothing.
inline AsyncTopicOption WithOnSlowSubscriber(std::function<void(const SlowSubscriber&)> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onSlowSubscriber = fn; };
}

// WithCloseTimeout returns an option that bounds how long the close waits
// for the lanes, counted from the moment the close begins (Close, the end of
// the topic's context, or the last user letting go). Past it, what lanes
// still hold, and whatever the delivery task offers them later, is dropped
// (counted as dropped.closeTimeout): a delivery task waiting for room in a
// full lane goes on at once, direct subscribers still get every message, and
// onClose runs once the delivery task is done. A lane call running then
// finishes on its thread and gets nothing more. `d` of 0 or less drops what
// lanes hold as soon as the close begins.
template <class Rep, class Period>
AsyncTopicOption WithCloseTimeout(std::chrono::duration<Rep, Period> d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return [ns](AsyncTopicOptions* o) { o->closeTimeout = ns; };
}

// WithMaxPending returns an option that bounds the messages waiting for the
// delivery task: once `n` accepted messages wait (the one being delivered is
// not counted), Publish refuses with an error wrapping ErrTopicFull, and
// PublishWait waits for room. Nothing accepted is ever dropped. `n` <= 0
// means no limit, the default.
inline AsyncTopicOption WithMaxPending(int64_t n) {
  return [n](AsyncTopicOptions* o) { o->maxPending = n > 0 ? n : 0; };
}

}  // namespace tavrin
