// TopicStats: what a topic is doing, as a snapshot of its counters.
//
//   tavrin::TopicStats s = topic->Stats();
//   std::printf("%lld pending, %llu delivered\n", (long long)s.pending,
//               (unsigned long long)s.delivered);
//
// A snapshot may be taken at any time from any thread, the topic's own
// subscribers included. Counting costs the publish path no shared write:
// each publishing thread counts in its own part of the topic, the delivery
// task counts what it takes and delivers, and Stats adds them up. The
// figures are read one after another while the topic runs, so they are not
// one instant's: each counter is exact as of some moment during the call,
// counters never go back from one snapshot to the next, and `pending` is
// never negative. Once an AsyncTopic has drained they are final and add
// up: published == delivered + dropped.Total(). A SyncTopic counts each
// Publish once it returns: delivered, or, when a subscriber's exception
// left it, a failure.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin {

// DropCounts: accepted messages that reached no subscriber, by reason. A
// topic's counts hold the first reason only; a lane's the others.
struct DropCounts {
  // The delivery task ended with an exception (a subscriber or a hook threw
  // without WithOnFailure): what it still held was dropped.
  uint64_t taskEnded = 0;
  // A full lane dropped the newest or the oldest message (its overflow
  // policy).
  uint64_t overflow = 0;
  // The close's bound (WithCloseTimeout) passed: what the lane still held.
  uint64_t closeTimeout = 0;
  // The lane's subscription ended (it returned false, threw, was ended
  // through its handle, or overflowed under Overflow::kEnd): what it still
  // held.
  uint64_t laneEnded = 0;

  uint64_t Total() const noexcept { return taskEnded + overflow + closeTimeout + laneEnded; }
};

// LaneStats: one lane's counters. accepted == delivered + dropped.Total() +
// pending in every snapshot (pending is worked out from the others, and is
// never negative).
struct LaneStats {
  uint64_t subscription = 0;  // its handle's Id()
  int64_t capacity = 0;
  int64_t pending = 0;    // queued, or in the subscriber's call that is running
  int64_t highWater = 0;  // the most it ever held at once
  uint64_t accepted = 0;  // offered to it by the delivery task
  uint64_t delivered = 0;
  DropCounts dropped;
  uint64_t failures = 0;  // its subscriber threw
  bool ended = false;     // its subscription has ended
};

// TopicStats: a topic's counters. Its messages add up in every snapshot:
// published == delivered + dropped.Total() + pending, and once drained,
// pending == 0. Each lane's messages add up too (LaneStats), apart from the
// topic's: a message a lane drops was still delivered by the topic (it was
// handed to that lane), and is counted in that lane's dropped.
struct TopicStats {
  // Subscribers the topic holds (an AsyncTopic: as its delivery task last
  // counted them; a subscription ended through its handle still counts
  // until the task sweeps it, at the next delivery or subscription).
  int64_t subscribers = 0;
  // Accepted messages not delivered yet: waiting for the delivery task, in
  // its hands, or waiting for room in a full lane (always 0 for a
  // SyncTopic, which delivers before Publish returns).
  int64_t pending = 0;
  // Accepted messages.
  uint64_t published = 0;
  // Messages handed to every subscriber present when the delivery task took
  // them: called, or queued in its lane.
  uint64_t delivered = 0;
  // Publish calls refused because the WithMaxPending limit was reached
  // (ErrTopicFull), and because the topic was closing or closed
  // (ErrTopicClosed). Refused messages were never accepted: they are in
  // none of the counts above.
  uint64_t refusedFull = 0;
  uint64_t refusedClosed = 0;
  // Accepted messages that reached no subscriber (the delivery task ended
  // with an exception before it delivered them).
  DropCounts dropped;
  // Exceptions from subscribers and hooks: handed to WithOnFailure's hook,
  // or the one that ended the delivery task (lanes' included).
  uint64_t failures = 0;
  // The topic refuses new calls (it is closing or closed).
  bool closed = false;
  // The delivery task has ended and onClose has run: the counts are final.
  bool drained = false;
  // The topic's lanes (tavrin/lane.hpp), in subscription order; those of
  // ended subscriptions too.
  std::vector<LaneStats> lanes;
};

}  // namespace tavrin
