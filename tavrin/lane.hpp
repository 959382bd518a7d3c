// Lanes: a subscription with a bounded queue and a task of its own, so that
// a slow or stuck subscriber cannot hold the others.
//
//   topic->Subscribe(slowFn, tavrin::WithLane(1024, tavrin::Overflow::kDropOldest));
//   auto feed = topic->Feed(tavrin::WithLane());      // a held feed no longer stops the topic
//
// Without a lane, subscribers run one at a time on the topic's delivery task
// and a slow one holds the topic. With one, the delivery task puts each
// message into the subscription's queue and goes on; the subscription's own
// task (on the worker pool, only while its queue holds something) calls the
// subscriber, in the topic's order. When the queue is full, the lane's
// overflow policy decides:
//   kWait        the delivery task waits for room (back-pressure on the whole
//                topic, as without a lane, but only while full);
//   kDropNewest  the new message is dropped (the default);
//   kDropOldest  the oldest queued message is dropped to make room;
//   kEnd         the subscription ends: what its queue held, and the new
//                message, are dropped.
// Every drop is counted (TopicStats::lanes), and the topic's slow-subscriber
// hook (WithOnSlowSubscriber) hears of it once per episode: at the first drop
// after the lane last had room, never once per message.
//
// The default capacity, 65,536 messages, and the default policy, dropping
// the newest, follow what message-broker clients commonly do for a slow
// consumer: hold a generous backlog, never stall the producer, and report
// the overflow once. Choose kWait where nothing may be lost and the topic may
// slow down instead.
//
// The close waits for the lanes to deliver what they hold (no thread waits:
// the last lane to finish runs onClose). WithCloseTimeout bounds that wait.
// A subscriber in a lane may take the message by const reference: the lanes
// of a topic share one stored copy of each message, freed by the last
// reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "tavrin/executor.hpp"

namespace tavrin {

enum class Overflow {
  kWait,
  kDropNewest,
  kDropOldest,
  kEnd,
};

inline constexpr int64_t kDefaultLaneCapacity = 65536;

// LaneOptions: what WithLane returns; pass it to Subscribe, Connect or Feed.
struct LaneOptions {
  int64_t capacity = kDefaultLaneCapacity;
  Overflow overflow = Overflow::kDropNewest;
  // Empty: the lane's task runs on the worker pool. Set: each run of the
  // lane's task is posted to it instead (tavrin/executor.hpp), so the
  // subscriber is called on the user's loop or strand; the calls still never
  // overlap and keep the topic's order, and the lane never spins there
  // waiting for input. An executor that stops running what is posted stops
  // the lane: what it holds then waits, and the close waits for it (bound it
  // with WithCloseTimeout).
  Executor executor;

  // On returns these options with the lane's task run on `ex`.
  [[nodiscard]] LaneOptions On(Executor ex) const {
    LaneOptions o = *this;
    o.executor = std::move(ex);
    return o;
  }
};

// WithLane returns the options of a lane holding up to `capacity` messages
// with the overflow policy `overflow`. A capacity of 0 or less is refused by
// the Subscribe, Connect or Feed it is given to (an error wrapping
// ErrInvalidLane, nothing subscribed).
inline LaneOptions WithLane(int64_t capacity = kDefaultLaneCapacity,
                            Overflow overflow = Overflow::kDropNewest) {
  return LaneOptions{capacity, overflow, nullptr};
}

// SlowSubscriber: what the slow-subscriber hook hears, once per episode of
// drops: the subscription (its handle's Id()) and how many messages its lane
// has dropped so far, this one included.
struct SlowSubscriber {
  uint64_t subscription = 0;
  uint64_t dropped = 0;
};

}  // namespace tavrin
