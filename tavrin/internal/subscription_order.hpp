// Subscription order across threads: a subscription whose Subscribe
// returned before a Publish started on another thread receives that
// message, although the two threads' parts of the hand-off queue are taken
// in any order. Not API.
//
//   SubscriptionNumbers numbers;           // callers' side, in the topic
//   Registrations registered;              // the delivery loop's side
//
//   // Subscribe: number the record, then queue it.
//   rec->number = numbers.Next();
//   // Publish: before the message, a barrier when subscriptions were made
//   // since this thread's last publish.
//   if (uint64_t b = numbers.BarrierFor(partMark)) push(kBarrier, b);
//   // Delivery loop, meeting the record and the barrier:
//   registered.Add(rec->number);
//   if (!registered.Passes(b)) { /* leave the barrier, come back later */ }
//
// Contract. Subscriptions are numbered 1, 2, 3, ... in the order Next()
// was called, across threads. A barrier with value b passes once every
// subscription numbered 1..b has been registered; until then, the part it
// sits in waits behind it (its later messages are not delivered), while the
// other parts go on. Publishers only read the count: in a steady stream it
// does not change, and a publish adds no barrier.
//
// Invariants.
//  - `made_` only grows; callers write it (Next), every publisher reads it.
//  - `upTo_` is the largest n such that 1..n are all registered; the
//    numbers above it that are registered are in `above_`, none <= upTo_.
//  - Only the delivery loop touches a Registrations.
//
// Memory ordering. Next() is an acq_rel increment and BarrierFor() an
// acquire load of `made_`. A Subscribe that returned before a Publish on
// another thread began (one happens before the other) numbered its record
// first, so that Publish reads a count that includes it and puts a barrier
// that waits for it. The record itself reaches the loop through its own
// part of the queue, whose release/acquire commit makes it readable there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin/kit/internal/check.hpp"

namespace tavrin::internal {

class SubscriptionNumbers {
 public:
  // Next numbers a new subscription. Thread-safe.
  uint64_t Next() noexcept { return made_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // BarrierFor returns the barrier a publisher puts before its next message,
  // or 0 when none is needed; `seen` is the count that publisher's part saw
  // last (its own word, starting at 0), updated here. Only the part's thread.
  uint64_t BarrierFor(uint64_t& seen) const noexcept {
    const uint64_t made = made_.load(std::memory_order_acquire);
    if (made == seen) return 0;
    seen = made;
    return made;
  }

 private:
  std::atomic<uint64_t> made_{0};
};

class Registrations {
 public:
  // Add records that subscription `number` is registered. Only the loop.
  void Add(uint64_t number) {
    TAVRIN_DCHECK(number > upTo_);
    if (number != upTo_ + 1) {
      if (!above_) above_ = std::make_unique<std::vector<uint64_t>>();
      above_->push_back(number);
      return;
    }
    ++upTo_;
    if (above_) absorbAbove();
  }

  // Passes reports whether every subscription numbered up to `barrier` is
  // registered. Only the loop.
  bool Passes(uint64_t barrier) const noexcept { return upTo_ >= barrier; }

  // UpTo is the largest n such that 1..n are registered. Only the loop.
  uint64_t UpTo() const noexcept { return upTo_; }

 private:
  // Moves the registered numbers right above upTo_ out of above_.
  void absorbAbove() {
    std::vector<uint64_t>& above = *above_;
    for (std::size_t i = 0; i < above.size();) {
      if (above[i] != upTo_ + 1) {
        ++i;
        continue;
      }
      ++upTo_;
      above[i] = above.back();
      above.pop_back();
      i = 0;  // the next number may sit before this one
    }
  }

  uint64_t upTo_ = 0;
  std::unique_ptr<std::vector<uint64_t>> above_;  // registered out of order: rare
};

}  // namespace tavrin::internal
