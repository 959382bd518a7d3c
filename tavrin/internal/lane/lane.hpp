// LaneState<T>: one lane: the queue a topic's delivery task fills (its
// LaneRing, ring.hpp) and the task of the lane's own that drains it into
// one subscriber. Not API (the options are in tavrin/lane.hpp).
//
//   LaneRunWriter<T> runs;            // the topic's: each message stored once
//   auto lane = std::make_shared<LaneState<T>>(fn, id, options, failureHook);
//   lane->PublishBatchesTo(&filled);  // optional: publish once per batch
//   // The delivery task, for each message:
//   LaneSpot<T> at = runs.Add(item);  // a copy, or a share of the message
//   // ... and, before the run is let go (runs.Full()) and before publishing:
//   auto s = runs.TakeStretch();      // what was stored since, all of one run
//   if (!lane->Offer(s.run, s.from, s.to, slowHook)) { /* ended: drop it from the list */ }
//   // ... and after each batch (before running any user code):
//   LaneState<T>::PublishListed(filled);
//   // The delivery task, at the topic's end:
//   lane->Seal([] { /* the lane holds nothing more */ });
//   lane->DropRest();   // the close's bound passed
//
// Roles. The delivery task is the only producer (Offer, PublishListed,
// Seal); the lane's task is the only consumer (run); DropRest and Stats may
// come from any thread.
//
// Contract.
//  - Messages reach the subscriber in the order they were offered, one call
//    at a time, on the lane's task. An offered message is published to the
//    task at once, or (PublishBatchesTo) with the rest of its batch.
//  - Offering a stretch of a run is offering each of its messages in turn,
//    at the cost of one (ring.hpp says how each overflow policy treats it).
//  - Offer takes no lock and makes no system call while the ring has room
//    in its array and the lane's task is running (one read-modify-write, on
//    the run's count, when it starts a span; publishing a batch adds one
//    seq_cst store and load); it never waits, except under Overflow::kWait
//    while the ring is full (parked, not spinning past the hand-over budget,
//    until room comes, DropRest runs or the lane ends).
//  - Every offered message is delivered, dropped (and counted by reason),
//    or still pending: accepted == delivered + dropped + pending in every
//    Stats() snapshot; pending counts the ring, the batch the task holds and
//    the call running.
//  - The callback given to Seal runs exactly once, outside any lock, when
//    the lane has nothing more to do: its ring is empty (or it ended) and no
//    call is running; or when DropRest ran (then a call still running
//    finishes on its thread and gets nothing more).
//  - After DropRest, Offer takes nothing more (each message is counted as
//    dropped.closeTimeout); after the lane ended, Offer refuses (false).
//
// How a lane is scheduled. The task is started (on the pool, or posted to
// the lane's executor, never both) only when a publication finds the state
// word's kRun clear: the producer sets kRun and starts it (ring.hpp,
// publish). The task takes up to kBatch messages at a time out of the ring
// into a batch of its own and delivers them from there; when the ring is
// empty it watches it for the delivery loop's idle budget (on the pool
// only: on an executor it never spins, so as not to hold the user's loop),
// then clears kRun and ends. So an idle lane holds no thread, and a task
// that ends and a publication that follows cannot both miss each other (the
// store-load pair of goIdle against publish). A lane's calls never overlap
// and keep the ring's order: at most one task holds kRun, and a new task
// starts only after the last one cleared it, after its last call.
//
// A batch in hand is not counted against the capacity (a lane holds at most
// its capacity plus kBatch), and only the ring is subject to kDropOldest.
// DropRest counts the batch's messages not yet started as dropped at once;
// the task, which owns their spans, lets them go when the call running
// returns.
//
// Who writes what (the ring's fields: ring.hpp).
//   fn_, id_, options_, failure_,
//   asymmetric_                  written once (construction)
//   ring_.Word()'s kRun          set by the producer that starts a task (when
//                                clear), cleared by the task going idle or
//                                ending; the task may take it back (goIdle)
//   batch_                       the lane's task only
//   handStarted_                 the lane's task (per call; under the lock
//                                when it resets it); DropRest reads it
//   handEnd_, handCountedFrom_   under the ring's lock
//   drained_                     under the ring's lock (Seal sets it; it is
//                                taken out exactly once)
//   delivered_, failures_        the lane's task only
//
// Invariants.
//  - At most one task at a time: kRun is set while a task of the lane is
//    submitted or running, and every task loop runs holding it (checked).
//  - handStarted_ <= handEnd_ under the lock: DropRest counts as dropped
//    exactly the batch's messages from handStarted_ on (checked).
//  - A batch's message is counted once: delivered, or dropped by DropRest
//    (from handCountedFrom_ on) or by the task's stop (dropHandLocked, what
//    DropRest had not counted).
//  - No user code runs under the ring's lock.
//
// Memory ordering (the ring's pairs: ring.hpp).
//  - The task's per-message look at the state word after marking the
//    message started (mayStart) is the one hot store-load pair, against
//    DropRest's and an end's (flag, then handStarted_): either the look
//    sees the flag and the message is not delivered, or the flag's setter
//    saw it started and counted only those after it. It is split
//    (barrier.hpp): on Linux the task's side is a compiler barrier and the
//    rare side (RaiseLocked) issues membarrier after its flag; so a call
//    costs the task no fence. Elsewhere, or under ThreadSanitizer, both
//    sides use seq_cst operations. A task going idle issues no membarrier:
//    with ten lanes going idle after each batch, the kernel's lock around it
//    was a quarter of all samples.
//  - goIdle's seq_cst fetch_and of kRun, then its seq_cst look at head_,
//    pairs with publish's seq_cst store of head_, then its load of the word.
//  - A run's items are read by the task after TakeLocked's acquire of head_,
//    and freed by the last reference's acq_rel Unref (run.hpp).
//  - Counters: delivered_ and failures_ are the task's OwnCounters; Stats
//    reads them before the ring's drops and accepted_ (StatsInto), so the
//    pending it derives is never negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavrin/failure.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/internal/inside.hpp"
#include "tavrin/internal/lane/barrier.hpp"
#include "tavrin/internal/lane/ring.hpp"
#include "tavrin/internal/lane/run.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

template <class T>
class LaneState : public std::enable_shared_from_this<LaneState<T>> {
  using Ring = LaneRing<T, LaneState>;
  friend Ring;  // it starts the task (start)

 public:
  using Item = LaneItem<T>;
  using Span = LaneSpan<T>;

  // The ring's first array, and the most messages the task takes at once.
  static constexpr uint64_t kFirstSlots = Ring::kFirstSlots;
  static constexpr std::size_t kBatch = 256;

  LaneState(Subscriber<T> fn, uint64_t id, LaneOptions o, FailureHook onFailure)
      : fn_(std::move(fn)),
        id_(id),
        options_(std::move(o)),
        failure_(std::move(onFailure)),
        asymmetric_(LaneBarrier::Asymmetric()),
        ring_(this, id, options_.capacity, options_.overflow) {}

  LaneState(const LaneState&) = delete;
  LaneState& operator=(const LaneState&) = delete;

  uint64_t Id() const noexcept { return id_; }

  // InsideOf names the topic the lane's calls run for (internal/inside.hpp).
  // Once, before the lane's first message.
  void InsideOf(const void* topic) noexcept { owner_ = topic; }

  // The subscriber (the topic looks at it for a handle that ended it).
  const Subscriber<T>& Fn() const noexcept { return fn_; }

  // Offer queues the messages the topic's writer stored at [from, to) of
  // `run` (the delivery task only, in the order of the runs' messages), as
  // many Offers of one message each would, at the cost of one (see
  // LaneRing::Offer). False once the lane has ended (the topic then drops
  // the lane from its list). `slow` hears of the first drop of an episode.
  bool Offer(LaneRun<T>* run, uint32_t from, uint32_t to,
             const std::function<void(const SlowSubscriber&)>& slow) {
    return ring_.Offer(run, from, to, slow);
  }
  bool Offer(LaneSpot<T> at, const std::function<void(const SlowSubscriber&)>& slow) {
    return Offer(at.run, at.index, at.index + 1, slow);
  }

  // Batched publishing (the producer's choice, made once before the first
  // Offer). An Offer then fills its slot without publishing it: the lane
  // lists itself in `*list` at its first Offer of a batch, and the producer
  // publishes every listed lane with PublishListed once it has offered the
  // batch. So the lane's task sees a batch at once, and the producer stores
  // `head_` and reads the state word once per lane and batch instead of once
  // per message. The producer must publish before it runs any user code or
  // waits for anything: a listed lane delivers nothing until then. A lane
  // whose ring is full publishes itself first, and under Overflow::kWait
  // every listed lane (its own task makes the room, and another's may be
  // what its subscriber waits for).
  void PublishBatchesTo(std::vector<LaneState*>* list) noexcept { ring_.PublishBatchesTo(list); }
  static void PublishListed(std::vector<LaneState*>& list) {
    for (LaneState* lane : list) lane->ring_.PublishFilled();
    list.clear();
  }

  // Seal: no more offers; `drained` runs once the lane holds nothing more
  // (at once if it holds nothing now). The delivery task only, once.
  void Seal(std::function<void()> drained) {
    std::unique_lock lock(ring_.Mutex());
    TAVRIN_DCHECK(!drained_);  // sealed once
    drained_ = std::move(drained);
    std::function<void()> fn = takeDrainedLocked();
    lock.unlock();
    if (fn) fn();
  }

  // DropRest: the close's bound passed: drops what the ring and the task's
  // batch hold and whatever is offered later (a call running now finishes
  // on its thread and gets nothing more), and runs the Seal callback if it
  // has not run. Thread-safe.
  void DropRest() {
    std::vector<Span> dead;
    std::unique_lock lock(ring_.Mutex());
    if (!(ring_.RaiseLocked(Ring::kDropped) & Ring::kDropped)) {
      // What the task holds and has not started is dropped now; it stops at
      // its next look at the word, before the first of them (mayStart).
      const std::size_t started = handStarted_.load(std::memory_order_seq_cst);
      TAVRIN_DCHECK(started <= handEnd_);
      if (started < handEnd_) {
        ring_.DroppedClose().Add(handEnd_ - started);
        handCountedFrom_ = started;
      }
    }
    ring_.EmptyLocked(ring_.DroppedClose(), dead);
    std::function<void()> fn = takeDrainedLocked();
    lock.unlock();
    ring_.WakeProducer();
    if (fn) fn();
  }

  // Stats: a snapshot, any thread. The outcomes are read before what was
  // accepted, so pending (the difference) is never negative.
  LaneStats Stats() const {
    LaneStats s;
    s.subscription = id_;
    s.capacity = options_.capacity;
    s.ended = (ring_.Word().load(std::memory_order_acquire) & Ring::kEnded) != 0;
    s.failures = failures_.Load();
    s.delivered = delivered_.Load();
    ring_.StatsInto(s);  // the drops, then accepted
    s.pending = static_cast<int64_t>(s.accepted - s.delivered - s.dropped.Total());
    return s;
  }

 private:
  static constexpr uint32_t kRun = Ring::kRun;
  static constexpr uint32_t kEnded = Ring::kEnded;
  static constexpr uint32_t kDropped = Ring::kDropped;

  // The Seal callback, if it is due: sealed, and DropRest ran, or no task
  // runs and the ring is empty (or the lane ended). Under the ring's lock.
  std::function<void()> takeDrainedLocked() {
    if (!drained_) return nullptr;
    const uint32_t st = ring_.Word().load(std::memory_order_seq_cst);
    const bool idle = !(st & kRun);
    if ((st & kDropped) || (idle && ((st & kEnded) || ring_.Empty(std::memory_order_seq_cst)))) {
      return std::exchange(drained_, nullptr);
    }
    return nullptr;
  }

  // Called by the producer (ring.hpp) that set kRun.
  void start() {
    if (options_.executor) {
      options_.executor([self = this->shared_from_this()] { self->run(); });
    } else {
      kit::Go([self = this->shared_from_this()] { self->run(); });
    }
  }

  // ---- The lane's task.

  // Takes what the ring holds in batches and calls the subscriber with each
  // message; when the ring is empty it watches it for a little while (a
  // stream that pauses briefly goes on without a trip through the pool),
  // then goes idle, or runs the Seal callback.
  void run() {
    InsideTopic mark(owner_);  // its calls are the topic's: they may not wait for it
    for (;;) {
      TAVRIN_DCHECK(ring_.Word().load(std::memory_order_relaxed) & kRun);  // one task at a time
      if (!takeBatch()) {
        const uint32_t st = ring_.Word().load(std::memory_order_acquire);
        // On a user's executor the task never spins: it would hold the loop.
        if (!(st & (kEnded | kDropped)) && !options_.executor && idleSpin()) continue;
        if (goIdle()) return;
        continue;
      }
      if (!deliverBatch()) return;
    }
  }

  // Moves up to kBatch messages from the ring into batch_; false when there
  // were none, or the lane ended or was dropped.
  bool takeBatch() {
    bool wake = false;
    {
      std::lock_guard lock(ring_.Mutex());
      if (ring_.Word().load(std::memory_order_relaxed) & (kEnded | kDropped)) return false;
      const std::size_t n = ring_.TakeLocked(batch_, kBatch);
      if (n == 0) return false;
      handEnd_ = n;
      handStarted_.store(0, std::memory_order_relaxed);
      handCountedFrom_ = kNotCounted;
      wake = ring_.RoomMadeLocked();
    }
    if (wake) ring_.NotifyRoom();
    return true;
  }

  // Waits for more input without the lock, for the delivery loop's idle
  // budget (kSpinLoopIdle), looking once at its end: true when something
  // came. A look reads the producer's head_. When the producer published
  // every message, looking every kLoopIdleLookEvery pauses, as the loop
  // does, had ten fast lanes pull that line from the delivery task a
  // message at a time (EndToEnd_AsyncTopicLanes took 1.7x to 2.3x as long
  // on four cores). With a topic's batched publishing it made no difference,
  // and the workers' longer budget (kSpinWorkerIdle) made the row 1.2x to
  // 1.4x as long on two cores; one look per budget stays.
  bool idleSpin() {
    return idleSpin_.Until(kit::internal::kSpin.laneIdle, [this] {
      return !ring_.Empty(std::memory_order_relaxed) ||
             (ring_.Word().load(std::memory_order_relaxed) & (kEnded | kDropped)) != 0;
    });
  }

  // Clears kRun; true when the task is done (idle, or ended), false when a
  // message came meanwhile and this task took kRun back to deliver it. The
  // clearing and the look at head_ are the task's store-load pair against
  // publish's (ring.hpp).
  bool goIdle() {
    std::atomic<uint32_t>& word = ring_.Word();
    uint32_t st = word.fetch_and(~kRun, std::memory_order_seq_cst) & ~kRun;
    while (!(st & (kEnded | kDropped)) && !ring_.Empty(std::memory_order_seq_cst)) {
      // An Offer made before the clearing saw kRun and started none.
      if (st & kRun) return true;  // a new task has it
      if (word.compare_exchange_weak(st, st | kRun, std::memory_order_seq_cst)) return false;
    }
    settle();
    return true;
  }

  // After the task let go of kRun: runs the Seal callback if it is due.
  void settle() {
    std::unique_lock lock(ring_.Mutex());
    std::function<void()> fn = takeDrainedLocked();
    lock.unlock();
    if (fn) fn();
  }

  // Delivers batch_, in order; false when the lane has ended with it. A
  // DropRest, or an end under kEnd, meanwhile drops what is left of it.
  //
  // Before each message it marks the message started (handStarted_), then
  // looks at the word (mayStart): so either this look sees kDropped and the
  // message is not delivered, or DropRest saw it started and counted only
  // those after it.
  bool deliverBatch() {
    std::size_t started = 0;
    for (const Span& span : batch_) {
      const LaneRun<T>& run = *span.run.get();
      for (uint32_t i = span.begin; i != span.end; ++i) {
        if (!mayStart(started + 1)) return dropHand(started);
        // deliver may end the lane and clear batch_: nothing of it is
        // read after a false.
        if (!deliver(OpenLaneItem<T>(run.At(i)), ++started)) return false;
      }
    }
    batch_.clear();
    return true;
  }

  // Marks the batch's `n`th message started, then looks at the word: false
  // when the lane ended or was dropped meanwhile. The hot side of the split
  // barrier; the rare side is RaiseLocked's (ring.hpp), followed by
  // DropRest's seq_cst load of handStarted_.
  bool mayStart(std::size_t n) noexcept {
    uint32_t st;
    if (asymmetric_) {
      handStarted_.store(n, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      st = ring_.Word().load(std::memory_order_relaxed);
    } else {
      handStarted_.store(n, std::memory_order_seq_cst);
      st = ring_.Word().load(std::memory_order_seq_cst);
    }
    return !(st & (kEnded | kDropped));
  }

  // The batch stops before its message `first` (counted from 0): the rest
  // is dropped. True: the task goes on (and finds the flag).
  bool dropHand(std::size_t first) {
    {
      std::lock_guard lock(ring_.Mutex());
      dropHandLocked(first);
    }
    batch_.clear();
    return true;
  }

  // Counts the task's batch from `first` on as dropped, less what DropRest
  // already counted, and leaves nothing in hand for a later DropRest to
  // count. Under the ring's lock.
  void dropHandLocked(std::size_t first) {
    const bool dropped = (ring_.Word().load(std::memory_order_relaxed) & kDropped) != 0;
    // DropRest counted from what it saw started: `first` or `first + 1`.
    const std::size_t uncounted = handCountedFrom_ == kNotCounted ? handEnd_ : handCountedFrom_;
    if (uncounted > first) {
      (dropped ? ring_.DroppedClose() : ring_.DroppedEnded()).Add(uncounted - first);
    }
    handStarted_.store(handEnd_, std::memory_order_relaxed);
    handCountedFrom_ = kNotCounted;
  }

  // One call; false when the lane has ended with it (the rest of batch_,
  // from `next`, is then dropped).
  bool deliver(const T& msg, std::size_t next) {
    bool stays = false;
    bool threw = false;
    try {
      stays = failure_.Subscriber([&] { return fn_(msg); }, id_, &threw);
    } catch (...) {
      // No failure hook: the exception leaves the lane's task, as it would
      // leave the delivery task; the lane ends first, so the close is not
      // held up by it.
      delivered_.Add();
      finish(true, next);
      throw;
    }
    delivered_.Add();
    if (stays) return true;
    finish(threw, next);
    return false;
  }

  // The subscription ended (left, threw, or its handle ended it): drops the
  // rest, refuses later offers, lets a waiting Offer go, and runs the Seal
  // callback if it is due.
  void finish(bool failed, std::size_t next) {
    if (failed) failures_.Add();
    std::vector<Span> dead;
    {
      std::lock_guard lock(ring_.Mutex());
      ring_.RaiseLocked(kEnded);
      dropHandLocked(next);
      ring_.EmptyLocked(ring_.DroppedEnded(), dead);
    }
    batch_.clear();
    ring_.WakeProducer();
    ring_.Word().fetch_and(~kRun, std::memory_order_seq_cst);
    settle();
  }

  const Subscriber<T> fn_;
  const void* owner_ = nullptr;           // the topic, for InsideTopic; set once before use
  kit::internal::AdaptiveSpin idleSpin_;  // the task's (one at a time): does its idle spin pay
  const uint64_t id_;
  const LaneOptions options_;
  const FailurePolicy failure_;
  const bool asymmetric_;

  Ring ring_;  // its own lines: the producer's, head_, the word, the takers', the lock

  // The task's line: its batch in hand, and what DropRest reads of it.
  alignas(64) std::vector<Span> batch_;  // spans of at most kBatch messages
  // How many of the batch the task has started (it writes; DropRest reads).
  std::atomic<std::size_t> handStarted_{0};
  // Under the ring's lock: the batch's size, and where DropRest began
  // counting it.
  static constexpr std::size_t kNotCounted = ~std::size_t{0};
  std::size_t handEnd_ = 0;
  std::size_t handCountedFrom_ = kNotCounted;

  alignas(64) OwnCounter delivered_;
  OwnCounter failures_;
  std::function<void()> drained_;  // under the ring's lock
};

}  // namespace tavrin::internal
