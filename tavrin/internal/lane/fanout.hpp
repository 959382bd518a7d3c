// LaneFanout<T>: the topic's side of its lanes: the lanes it feeds, the
// runs it stores each message in once for all of them, and when it offers
// and publishes them. Not API. Part of a topic's extras: a topic without
// lanes never makes one.
//
//   LaneFanout<T> fan;
//   auto lane = fan.Make(fn, id, options, hook);   // Subscribe, any thread
//   fan.Join(lane.get());                          // the loop, as it registers it
//   LaneSpot<T> at = fan.Store(stored, slow);      // the loop, per message
//   fan.Drained(n, slow);                          // the loop, after each sweep
//   auto lanes = fan.End(slow);                    // the loop, at the topic's end
//
// Who writes what. `active_`, `runs_`, `filled_` and `unpublished_`: only
// the delivery loop. `all_` and `dropped_`: under `mu_` (Make adds, from any
// thread; Stats, End and DropAll copy). A lane in `active_` is owned by `all_`, which outlives the
// list.
//
// Contract.
//  - Each message is stored once, in the current run, for every lane; the
//    lanes are offered what was stored since the last offer, all of one
//    run, with one call per lane: a lane costs the delivery task a call per
//    batch, not per message.
//  - What the lanes were given is published once a sweep of the queue
//    found nothing, or every kBatch entries while it does, and before any
//    user code runs on the delivery task (a direct subscriber, a hook),
//    which might wait for a lane.
//  - A lane that ended leaves the list at the next offer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrin/delivery.hpp"
#include "tavrin/failure.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/lane.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"

namespace tavrin::internal {

template <class T>
class LaneFanout {
 public:
  using Lane = LaneState<T>;
  using SlowHook = std::function<void(const SlowSubscriber&)>;

  // `delivered` is the topic's count of delivered messages: a message
  // stored for the lanes counts once they were all offered it.
  explicit LaneFanout(OwnCounter& delivered) noexcept : delivered_(delivered) {}

  // Make returns a new lane for subscription `id`, listed for Stats; it
  // publishes its batches through this fan-out. Thread-safe.
  std::shared_ptr<Lane> Make(Subscriber<T> fn, uint64_t id, const LaneOptions& o,
                             const FailureHook& onFailure, const void* topic) {
    auto lane = std::make_shared<Lane>(std::move(fn), id, o, onFailure);
    lane->InsideOf(topic);
    lane->PublishBatchesTo(&filled_);  // before the delivery task sees the lane
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      all_.push_back(lane);
      dropped = dropped_;
    }
    if (dropped) lane->DropRest();  // made after the close's bound passed
    return lane;
  }

  // DropAll: the close's bound passed: every lane, made or to be made,
  // drops what it holds and every later offer. Thread-safe.
  void DropAll() {
    std::vector<std::shared_ptr<Lane>> lanes;
    {
      std::lock_guard lock(mu_);
      dropped_ = true;
      lanes = all_;
    }
    for (const std::shared_ptr<Lane>& lane : lanes) lane->DropRest();
  }

  // Join starts feeding `lane`. Only the loop, before the lane's first
  // message.
  void Join(Lane* lane) { active_.push_back(lane); }

  // Active reports whether any lane is fed; Count how many. Only the loop.
  bool Active() const noexcept { return !active_.empty(); }
  std::size_t Count() const noexcept { return active_.size(); }

  // Store keeps `stored` for the lanes in the current run: a copy of a
  // message that lanes copy (kLaneCopies), else a shared node of it (a boxed
  // one without moving the message itself). Only the loop.
  LaneSpot<T> Store(Envelope<T>& stored, const SlowHook& slow) {
    if (runs_.Full()) Offer(slow);  // the next Add lets the run go
    if constexpr (kLaneCopies<T>) {
      return runs_.Add(static_cast<const T&>(stored));
    } else {
      return runs_.Add(share(stored));
    }
  }

  // Offer offers every lane what was stored since the last offer. Returns
  // whether a lane left the list. Only the loop.
  bool Offer(const SlowHook& slow) {
    // Taken first: a hook called from an offer publishes, and finds none.
    const auto stretch = runs_.TakeStretch();
    if (stretch.empty()) return false;
    std::size_t kept = 0;
    for (Lane* lane : active_) {
      if (lane->Offer(stretch.run, stretch.from, stretch.to, slow)) active_[kept++] = lane;
    }
    delivered_.Add(stretch.to - stretch.from);
    if (kept == active_.size()) return false;
    active_.resize(kept);
    return true;
  }

  // Publish offers, then publishes what the lanes were given. Returns
  // whether a lane left the list. Only the loop.
  bool Publish(const SlowHook& slow) {
    const bool left = Offer(slow);
    unpublished_ = 0;
    if (!filled_.empty()) Lane::PublishListed(filled_);
    return left;
  }

  // Drained: after a sweep of the queue that took `n` entries. Returns
  // whether a lane left the list. Only the loop.
  bool Drained(std::size_t n, const SlowHook& slow) {
    unpublished_ += n;
    if (n == 0 || unpublished_ >= kBatch) return Publish(slow);
    return false;
  }

  // Sweep drops the lanes whose subscriptions ended through their handles.
  // Only the loop.
  void Sweep() {
    std::erase_if(active_, [](const Lane* l) { return endedThroughHandle<T>(l->Fn()); });
  }

  // End publishes what is left and returns every lane made, also those
  // whose subscriptions ended: a call may still run on one of them. Only
  // the loop, once.
  std::vector<std::shared_ptr<Lane>> End(const SlowHook& slow) {
    Publish(slow);  // a batch cut short by an exception
    runs_.Release();
    active_.clear();
    std::lock_guard lock(mu_);
    return all_;
  }

  // AddStats appends each lane's snapshot to `s`. Thread-safe.
  void AddStats(TopicStats& s) const {
    std::lock_guard lock(mu_);
    s.lanes.reserve(all_.size());
    for (const std::shared_ptr<Lane>& lane : all_) {
      s.lanes.push_back(lane->Stats());
      s.failures += s.lanes.back().failures;
    }
  }

 private:
  static constexpr std::size_t kBatch = 256;

  static std::shared_ptr<const T> share(Envelope<T>& stored) {
    if constexpr (kInlineMessage<T>) {
      return std::make_shared<const T>(std::move(stored));
    } else {
      return std::shared_ptr<const T>(std::move(stored));
    }
  }

  OwnCounter& delivered_;
  std::vector<Lane*> active_;
  LaneRunWriter<T> runs_;
  std::vector<Lane*> filled_;  // lanes with messages not yet published
  std::size_t unpublished_ = 0;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Lane>> all_;  // under mu_
  bool dropped_ = false;                    // under mu_: DropAll ran
};

}  // namespace tavrin::internal
