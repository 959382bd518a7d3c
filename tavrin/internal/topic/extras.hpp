// TopicExtras<T>: everything of an AsyncTopic beyond its core engine
// (tavrin/internal/topic/engine.hpp): the hooks, the backlog limit and its
// waiters, the failure policy, the lanes and their fan-out, the close
// bound, the drain listeners and WaitDrained's channel, the handles' sweep,
// and the counts only these features change. Not API.
//
// Made at most once per topic, never replaced, freed with it: at
// construction when an option asks for one of them, else by the first call
// that uses a feature (a lane, a Connect handle, a Feed, a wait for the
// drain, an awaiter, a refused call). A topic that never does any of that
// never makes them, and its delivery pass tests one pointer.
//
// Who writes what.
//   hooks, failure_, backlog_, closeTimeout_   construction (const after)
//   fanout_                                    the delivery loop (see there)
//   closeBound_                                under anchorMu_ (the closer starts it,
//                                              onClose stops it)
//   drain_                                     any thread (its own lock)
//   anchor_                                    under anchorMu_
//   sweepHandles_                              handles set it, the loop clears it
//   failures_                                  the delivery loop (OwnCounter)
//   refusedClosed_                             any thread (relaxed count)
//   hookMu_ (in HookGate)                      every failure-hook call holds it
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/async_options.hpp"
#include "tavrin/internal/backlog.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/drain.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/internal/handle_state.hpp"
#include "tavrin/internal/lane/fanout.hpp"
#include "tavrin/internal/topic/engine.hpp"
#include "tavrin/kit/timer.hpp"

namespace tavrin::internal {

// HookGate: the failure hook behind one lock, shared by the delivery task's
// policy and every lane (which may outlive the topic): hook calls never
// overlap, wherever they run. A hook call also counts as inside the topic,
// so that it cannot wait for the topic it runs for.
struct HookGate {
  HookGate(FailureHook h, const void* t) : hook(std::move(h)), topic(t) {}
  FailureHook hook;
  const void* topic;
  std::mutex mu;

  static FailureHook Gated(std::shared_ptr<HookGate> g) {
    if (!g->hook) return {};
    return [g = std::move(g)](const Failure& f) {
      std::lock_guard lock(g->mu);
      InsideTopic mark(g->topic);
      g->hook(f);
    };
  }
};

template <class T>
class TopicExtras {
 public:
  using Engine = TopicEngine<T>;
  using Lane = LaneState<T>;
  using Stored = Envelope<T>;
  using Entry = typename Engine::Entry;

  // A subscription with a lane on its way to the delivery task.
  struct LaneRecord {
    uint64_t number = 0;
    std::shared_ptr<Lane> lane;
  };

  // The extras of a topic with no options: made by a feature's first use.
  explicit TopicExtras(Engine& e) : TopicExtras(e, AsyncTopicOptions{}) {}

  TopicExtras(Engine& e, AsyncTopicOptions&& o)
      : e_(e),
        onClose_(std::move(o.onClose)),
        onSubscribe_(std::move(o.onSubscribe)),
        onFailure_(HookGate::Gated(std::make_shared<HookGate>(std::move(o.onFailure), &e))),
        failure_(onFailure_),
        closeTimeout_(o.closeTimeout),
        fanout_(e.DeliveredCounter()) {
    if (o.onSlowSubscriber) {
      // User code on the delivery task: what the lanes hold is published first.
      slowHook_ = [this, hook = std::move(o.onSlowSubscriber)](const SlowSubscriber& s) {
        (void)fanout_.Publish(slowHook_);
        hook(s);
      };
    }
    if (o.maxPending > 0) {
      backlog_ = std::make_unique<Backlog>(o.maxPending);
      Engine* engine = &e;
      backlog_->SetKick([engine] { engine->wake(); });
      backlog_->SetOwner(std::weak_ptr<void>(Shared()));
    }
  }
  TopicExtras(const TopicExtras&) = delete;
  TopicExtras& operator=(const TopicExtras&) = delete;

  // ---- Calls' side --------------------------------------------------------

  Backlog* BacklogOf() const noexcept { return backlog_.get(); }

  // A place in the backlog, taken by a publish the close refused, goes back.
  void GiveBackPlace() { backlog_->Give(1, deliveringTopic == &e_); }

  void CountRefusedClosed() noexcept { refusedClosed_.fetch_add(1, std::memory_order_relaxed); }

  // MakeLane: a new lane for subscription `id`. Any thread.
  std::shared_ptr<Lane> MakeLane(Subscriber<T> fn, uint64_t id, const LaneOptions& o) {
    return fanout_.Make(std::move(fn), id, o, onFailure_, &e_);
  }

  // Shared returns a std::shared_ptr that holds the engine while it lives.
  // Until the topic has drained every one shares one control block, so
  // that a weak pointer to it (a handle's sweep flag, the backlog's owner)
  // stays valid for the topic's life. Thread-safe; only by a holder.
  std::shared_ptr<Engine> Shared() {
    std::lock_guard lock(anchorMu_);
    return sharedLocked();
  }
  std::shared_ptr<Engine> sharedLocked() {
    if (anchor_) return anchor_;
    e_.Ref();
    std::shared_ptr<Engine> fresh(&e_, [](Engine* e) { e->Unref(); });
    if (!anchorReleased_) anchor_ = fresh;
    return fresh;
  }

  // The flag a Connect handle sets when it ends, for the loop's sweep.
  std::shared_ptr<std::atomic<bool>> SweepFlag() {
    return std::shared_ptr<std::atomic<bool>>(Shared(), &sweepHandles_);
  }

  DrainSignal& Drain() noexcept { return drain_; }

  // ---- The loop's side ------------------------------------------------------

  // A subscription without a lane, registered by the engine.
  void Subscribed(Subscriber<T> fn, uint64_t number) {
    (void)fanout_.Offer(slowHook_);  // what came before the new subscription is not its own
    // One ended through its handle before it got here is not added.
    if (!endedThroughHandle<T>(fn)) e_.Subscribers().push_back(Entry{std::move(fn), number});
    sweep();
    e_.noteSubscribed(this);
  }

  // A subscription with a lane (kind kExtra).
  void TakeRecord(void* p) {
    std::unique_ptr<LaneRecord> r(static_cast<LaneRecord*>(p));
    e_.Registered().Add(r->number);
    (void)fanout_.Offer(slowHook_);
    if (!endedThroughHandle<T>(r->lane->Fn())) fanout_.Join(r->lane.get());
    sweep();
    e_.noteSubscribed(this);
  }

  // A record left in the queue of a topic whose loop failed.
  static void DropRecord(void* p) noexcept { delete static_cast<LaneRecord*>(p); }

  // onSubscribe, after the count was published.
  void OnSubscribe(uint32_t count) {
    (void)fanout_.Publish(slowHook_);  // onSubscribe is user code
    if (!onSubscribe_) return;
    const auto n = static_cast<int64_t>(count);
    if (!failure_) {
      onSubscribe_(n);
    } else if (!failure_.Hook([&] { onSubscribe_(n); })) {
      failures_.Add();
    }
  }

  std::size_t LaneCount() const noexcept { return fanout_.Count(); }

  // Delivers a message to the lanes and the direct subscribers.
  // Delivers a message to the lanes and the direct subscribers. Counted as
  // delivered once every subscriber has it: called, or queued in its lane
  // (when the fan-out offers its stretch, tavrin/internal/lane/fanout.hpp).
  void Deliver(Stored& stored) {
    if (backlog_) backlog_->Give(1, true);
    if (fanout_.Active()) {
      deliverWithLanes(stored);
      return;
    }
    if constexpr (kLaneCopies<T>) {
      const T local = stored;  // as in the engine: not from the publisher's line
      deliverTo(local);
    } else {
      deliverTo(Open<T>(stored));
    }
    e_.DeliveredCounter().Add();
  }

  // After each sweep of the queue.
  void Drained(std::size_t n) {
    if (fanout_.Drained(n, slowHook_)) e_.noteCount();
  }

  // The PublishAsync waiters that room was taken for (Backlog::Give): fired
  // only after one more sweep of the queue that begins after they were
  // held, and only when no barrier held that sweep up, so that what each
  // pushed before it waited, maybe from another thread's part, is delivered
  // before what it pushes once resumed. The sweep takes every committed
  // entry, a producer's open block too. Returns whether it took or fired
  // anything.
  [[gnu::noinline]] bool ServeHeld() {
    if (!backlog_ || !backlog_->AnyHeld()) return false;
    backlog_->Promote();
    std::size_t n = e_.drain(nullptr);
    (void)fanout_.Publish(slowHook_);  // the firing may resume a coroutine here
    if (!e_.Blocked()) n += backlog_->FireHeld(false);
    return n != 0;
  }

  // The close began (any thread, once): waiters for room stop waiting, and
  // the close's bound starts. Past the bound the lanes drop what they hold
  // and every later offer (counted as dropped.closeTimeout), which also
  // frees a delivery task waiting for room in a full lane; a call already
  // running finishes on its thread. The timer holds the engine's memory.
  void Closing() {
    if (backlog_) backlog_->Close();
    if (!closeTimeout_) return;
    auto bound = std::max(*closeTimeout_, std::chrono::nanoseconds(0));
    std::lock_guard lock(anchorMu_);
    if (closeEnded_) return;
    closeBound_ = kit::AfterFunc(bound, [this, keep = sharedLocked()] { fanout_.DropAll(); });
  }
  void TaskFailed() {
    if (backlog_) backlog_->Close();
  }

  // Ends the loop's side: seals the lanes and, once each has delivered what
  // it holds and no call runs on it (or the close's bound passed), finishes
  // the topic. Without lanes that is at once. May free the topic.
  void End() {
    std::vector<std::shared_ptr<Lane>> lanes = fanout_.End(slowHook_);
    if (lanes.empty()) {
      e_.finish();
      return;
    }
    // One count per lane, and one for this call, so that the last lane
    // cannot end the topic while this still sets the bound up.
    auto left = std::make_shared<std::atomic<std::size_t>>(lanes.size() + 1);
    Engine* engine = &e_;
    auto done = [engine, left] {
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) engine->finish();
    };
    for (const std::shared_ptr<Lane>& lane : lanes) lane->Seal(done);
    done();  // may free the topic
  }

  // onClose, on whichever thread finishes the topic; it counts as inside
  // the topic there.
  void OnClose() {
    kit::Timer bound;
    {
      std::lock_guard lock(anchorMu_);
      closeEnded_ = true;
      bound = std::move(closeBound_);
    }
    (void)bound.Stop();
    if (!onClose_) return;
    InsideTopic mark(&e_);
    onClose_();
  }

  // The drained mark is set: tell the listeners, and let go of the shared
  // anchor (whoever still holds it keeps the topic's memory).
  void MarkDrained() {
    drain_.Mark();
    std::shared_ptr<Engine> anchor;  // dropped after the unlock: never the last holder,
    {                                // the loop still holds the engine
      std::lock_guard lock(anchorMu_);
      anchorReleased_ = true;
      anchor = std::move(anchor_);
    }
  }

  // What Stats adds to the core's figures. Thread-safe.
  void AddStats(TopicStats& s) const {
    s.failures += failures_.Load();
    if (backlog_) s.refusedFull = backlog_->Refused();
    s.refusedClosed = refusedClosed_.load(std::memory_order_relaxed);
    fanout_.AddStats(s);
  }

 private:
  void deliverWithLanes(Stored& stored) {
    const LaneSpot<T> at = fanout_.Store(stored, slowHook_);
    if (!e_.Subscribers().empty()) {
      if (fanout_.Publish(slowHook_)) e_.noteCount();
      deliverTo(OpenLaneItem<T>(at.run->At(at.index)));
    }
  }

  // Delivers `msg` to the direct subscribers, through the failure policy
  // when one is set.
  void deliverTo(const T& msg) {
    if (!failure_) {
      e_.deliverTo(msg);
      return;
    }
    deliverCompacting(msg, e_.Subscribers(), [&](const Entry& en, const T& m) {
      bool threw = false;
      const bool stays = failure_.Subscriber([&] { return en.fn(m); }, en.id, &threw);
      if (threw) failures_.Add();
      return stays;
    });
    e_.noteCount();
  }

  // Subscriptions ended through their handles leave before the count.
  void sweep() {
    if (sweepHandles_.load(std::memory_order_relaxed) &&
        sweepHandles_.exchange(false, std::memory_order_acq_rel)) {
      std::erase_if(e_.Subscribers(), [](const Entry& en) { return endedThroughHandle<T>(en.fn); });
      fanout_.Sweep();
    }
  }

  Engine& e_;
  const std::function<void()> onClose_;
  const std::function<void(int64_t)> onSubscribe_;
  const FailureHook onFailure_;  // gated; a copy for each lane, which may outlive the topic
  const FailurePolicy failure_;
  std::function<void(const SlowSubscriber&)> slowHook_;
  std::unique_ptr<Backlog> backlog_;
  const std::optional<std::chrono::nanoseconds> closeTimeout_;
  kit::Timer closeBound_;
  LaneFanout<T> fanout_;
  DrainSignal drain_;
  std::atomic<bool> sweepHandles_{false};
  OwnCounter failures_;
  std::atomic<uint64_t> refusedClosed_{0};
  std::mutex anchorMu_;
  std::shared_ptr<Engine> anchor_;
  bool anchorReleased_ = false;  // under anchorMu_
  bool closeEnded_ = false;      // under anchorMu_: onClose came, no bound starts
};

}  // namespace tavrin::internal
