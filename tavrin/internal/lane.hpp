// LaneState<T>: one lane: a bounded ring of messages that the topic's
// delivery task fills and a task of the lane's own drains into one
// subscriber. Not API (the options are in tavrin/lane.hpp).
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
// Roles. The delivery task is the only producer (Offer, Seal); the lane's
// task is the only consumer (run); DropRest and Stats may come from any
// thread.
//
// Contract.
//  - Messages reach the subscriber in the order they were offered, one call
//    at a time, on the lane's task. An offered message is published to the
//    task at once, or (PublishBatchesTo) with the rest of its batch. The
//    task is started (on the pool, or posted to the lane's executor, never
//    both) only when a publication finds the lane idle, and it ends once the ring is empty (on the
//    pool after a short wait for more, see idleSpin; on an executor at
//    once, never holding the user's loop): an idle lane holds no thread.
//  - Offering a stretch of a run is offering each of its messages in turn,
//    at the cost of one: the part that finds room is queued at once, and
//    the first message that meets a full ring goes through the overflow
//    policy on its own; if the ring is still full after it, kDropNewest
//    drops the rest at once and kDropOldest lets the rest replace the
//    oldest at once (the same outcome and counts as one at a time).
//  - Offer takes no lock and makes no system call while the ring has room
//    in its array and the lane's task is running (one read-modify-write, on
//    the run's count, when it starts a span; publishing a batch adds one
//    seq_cst store and load, see Memory ordering); it never waits, except
//    under Overflow::kWait while
//    the ring is full (parked, not spinning past the hand-over budget,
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
// The ring. A power-of-two array of slots, each a span (a stretch of one
// run, with a reference to it), indexed by counters that only grow: `fill_`
// (the next slot the producer fills), `head_` (the end of what it has
// published; head_ == fill_ except within a batch) and `tail_` (the oldest
// slot still queued); the task sees head_ - tail_ spans. A span not yet
// published grows in place when the next message continues it, so a
// batch of a run is one slot. Messages are counted apart from slots: `in_`
// (queued by the producer, ever) and `out_` (taken out of the ring, ever);
// the ring holds in_ - out_ messages, at most the lane's capacity, in at
// most as many spans. The array starts at kFirstSlots slots (allocated at
// the first offer) and doubles when the producer needs a slot it lacks, up
// to the capacity rounded up to a power of two; it never shrinks. A
// message itself lives in its run (a copy when kLaneCopies, else a share
// of the topic's node), shared by every lane it was offered to; a run is
// freed with its last span. So a lane whose ring holds a few messages of
// each of many runs keeps those runs alive: a ring that fills a message at
// a time (Overflow::kDropNewest on a slow subscriber with a capacity below
// kBatch) may hold up to capacity + kBatch runs of kItems messages.
//
// The task takes up to kBatch messages at a time out of the ring into a
// batch of its own (the front of a span when the whole would pass kBatch)
// and delivers them from there: a batch in hand is not counted against the
// capacity (a lane holds at most its capacity plus kBatch), and only the
// ring is subject to kDropOldest. DropRest counts the batch's messages not
// yet started as dropped at once; the task, which owns their spans, lets
// them go when the call running returns.
//
// Invariants.
//  - Only the producer writes unpublished slots, `fill_`, `head_`, `in_`,
//    the ring's array and its size; it replaces the array only under
//    `mu_`. Whoever takes out of the ring takes only published slots (below
//    `head_`); the producer publishes before any policy of a full ring
//    takes or waits, and grows only a span it has not published.
//  - Everything that takes messages out of the ring (the task's batch, the
//    producer's eviction under kDropOldest or kEnd, DropRest, the task's end)
//    does so under `mu_`, and is the only writer of `tail_`, `out_` and the
//    published slots (a span whose front is taken). So the producer needs
//    no lock to fill a slot, and an eviction never races the task.
//  - A run's items are written only by the topic's writer, each before a
//    span holding it is published, and never changed; a run lives while a
//    span (in a ring, in a batch) or the writer refers to it.
//  - kRun in `state_` is set while a task of the lane is submitted or
//    running: the producer sets it when it finds it clear (and starts the
//    task), the task clears it when it goes idle; at most one task at a
//    time. kEnded and kDropped are set once and never cleared; once either
//    is set the ring stays empty (whoever pushes past them empties it).
//  - `drained_` (the Seal callback) is taken out exactly once, under `mu_`.
//  - No user code runs under `mu_`: a message dropped under it is moved out
//    and destroyed after the unlock.
//
// Memory ordering.
//  - A slot's contents, and the run items it spans, pass from the producer
//    to the task through `head_` (release store, acquire load; one store
//    publishes a whole batch), and the slot's reuse from the task back to
//    the producer through `tail_` (release store, acquire load); the room
//    the task makes reaches the producer through `out_` (the same pair).
//    A run is freed by its last reference's release (acq_rel), after every
//    reader's last use of it.
//  - The wake-up is a store-load pair on each side: the producer stores
//    `head_` and then reads `state_`; the task clears kRun and then reads
//    `head_`; DropRest and the task's end set their flag and then read
//    `head_`. Each side's pair is seq_cst, so at least one side sees the
//    other: either the producer sees kRun clear (and starts a task) or a
//    flag (and empties the ring), or the other side sees the message. The
//    producer pays that (a locked store) once per lane and batch, not per
//    message.
//  - The task's per-message look at `state_` after marking the message
//    started (deliverBatch) is the one hot store-load pair, against
//    DropRest's and an end's (flag, then handStarted_). It is split: on
//    Linux the task's side is a compiler barrier and the rare side issues
//    membarrier(PRIVATE_EXPEDITED) after its flag, which puts a full
//    barrier in every running thread of the process; so a call costs the
//    task no fence. Elsewhere, or under ThreadSanitizer (which does not
//    model membarrier), both sides use seq_cst operations. A task going
//    idle issues no membarrier: with ten lanes going idle after each batch,
//    the kernel's lock around it was a quarter of all samples.
//  - The counters are OwnCounters: accepted and overflow drops are the
//    producer's, delivered and failures the task's, the other drops are
//    written under `mu_`. Every message is counted as accepted before it is
//    counted as delivered or dropped, so Stats, which reads the outcomes
//    first and `accepted_` last, derives pending as the difference and never
//    sees it negative.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/failure.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/internal/lane/barrier.hpp"
#include "tavrin/internal/lane/run.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

template <class T>
class LaneState : public std::enable_shared_from_this<LaneState<T>> {
 public:
  using Item = LaneItem<T>;
  using Span = LaneSpan<T>;

  // The ring's first array, and the most messages the task takes at once.
  static constexpr uint64_t kFirstSlots = 64;
  static constexpr std::size_t kBatch = 256;

  LaneState(Subscriber<T> fn, uint64_t id, LaneOptions o, FailureHook onFailure)
      : fn_(std::move(fn)),
        id_(id),
        options_(std::move(o)),
        failure_(std::move(onFailure)),
        capacity_(static_cast<uint64_t>(std::max<int64_t>(options_.capacity, 1))),
        maxSlots_(std::bit_ceil(std::min<uint64_t>(capacity_, uint64_t{1} << 62))),
        asymmetric_(LaneBarrier::Asymmetric()) {}

  LaneState(const LaneState&) = delete;
  LaneState& operator=(const LaneState&) = delete;

  ~LaneState() {
    const uint64_t h = fill_;
    for (uint64_t i = tail_.load(std::memory_order_relaxed); i != h; ++i) std::destroy_at(slot(i));
  }

  uint64_t Id() const noexcept { return id_; }

  // The subscriber (the topic looks at it for a handle that ended it).
  const Subscriber<T>& Fn() const noexcept { return fn_; }

  // Offer queues the messages the topic's writer stored at [from, to) of
  // `run` (the delivery task only, in the order of the runs' messages), as
  // many Offers of one message each would, at the cost of one: what room the
  // ring has takes the front of the range at once, and a message that meets
  // a full ring goes through the overflow policy (the rest of the range at
  // once, while the ring stays full, under the two drop policies). False
  // once the lane has ended (the rest of the range is not counted: the
  // topic then drops the lane from its list). `slow` hears of the first
  // drop of an episode.
  bool Offer(LaneRun<T>* run, uint32_t from, uint32_t to,
             const std::function<void(const SlowSubscriber&)>& slow) {
    while (from != to) {
      const uint32_t seen = state_.load(std::memory_order_acquire);
      if (seen & kEnded) return false;
      if (seen & kDropped) {
        accepted_.Add(to - from);
        dropLocked(droppedClose_, to - from);
        return true;
      }
      const uint64_t room = this->room();
      if (room == 0) {
        accepted_.Add();
        if (!overflow({run, from}, slow)) return false;
        ++from;
        if (from == to || this->room() != 0) continue;
        // Still full: the rest of the stretch goes the same way, at once (a
        // stuck lane costs the delivery task a call per batch, not per
        // message); the episode was reported with the first.
        if (options_.overflow == Overflow::kDropNewest) {
          accepted_.Add(to - from);
          droppedOverflow_.Add(to - from);
          return true;
        }
        if (options_.overflow == Overflow::kDropOldest) {
          if (const std::optional<bool> kept = replaceOldest(run, from, to)) return *kept;
        }
        continue;
      }
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(room, to - from));
      accepted_.Add(n);
      inEpisode_ = false;  // it had room: a later drop starts a new episode
      if (!push(run, from, from + n)) return false;
      from += n;
    }
    return true;
  }
  bool Offer(LaneSpot<T> at, const std::function<void(const SlowSubscriber&)>& slow) {
    return Offer(at.run, at.index, at.index + 1, slow);
  }

  // Batched publishing (the producer's choice, made once before the first
  // Offer). An Offer then fills its slot without publishing it: the lane
  // lists itself in `*list` at its first Offer of a batch, and the producer
  // publishes every listed lane with PublishListed once it has offered the
  // batch. So the lane's task sees a batch at once, and the producer stores
  // `head_` and reads `state_` once per lane and batch instead of once per
  // message. The producer must publish before it runs any user code or
  // waits for anything: a listed lane delivers nothing until then. A lane
  // whose ring is full publishes itself first, and under Overflow::kWait
  // every listed lane (its own task makes the room, and another's may be
  // what its subscriber waits for).
  void PublishBatchesTo(std::vector<LaneState*>* list) noexcept { batched_ = list; }
  static void PublishListed(std::vector<LaneState*>& list) {
    for (LaneState* lane : list) {
      lane->listed_ = false;
      (void)lane->publish();
    }
    list.clear();
  }

  // Seal: no more offers; `drained` runs once the lane holds nothing more
  // (at once if it holds nothing now). The delivery task only, once.
  void Seal(std::function<void()> drained) {
    std::unique_lock lock(mu_);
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
    std::unique_lock lock(mu_);
    if (!(raise(kDropped) & kDropped)) {
      // What the task holds and has not started is dropped now; it stops at
      // its next look at state_, before the first of them (see deliverBatch).
      const std::size_t started = handStarted_.load(std::memory_order_seq_cst);
      if (started < handEnd_) {
        droppedClose_.Add(handEnd_ - started);
        handCountedFrom_ = started;
      }
    }
    emptyLocked(droppedClose_, dead);
    std::function<void()> fn = takeDrainedLocked();
    lock.unlock();
    wakeProducer();
    if (fn) fn();
  }

  // Stats: a snapshot, any thread. The outcomes are read before what was
  // accepted, so pending (the difference) is never negative.
  LaneStats Stats() const {
    LaneStats s;
    s.subscription = id_;
    s.capacity = options_.capacity;
    s.ended = (state_.load(std::memory_order_acquire) & kEnded) != 0;
    s.failures = failures_.Load();
    s.delivered = delivered_.Load();
    s.dropped.overflow = droppedOverflow_.Load();
    s.dropped.closeTimeout = droppedClose_.Load();
    s.dropped.laneEnded = droppedEnded_.Load();
    s.accepted = accepted_.Load();
    s.pending = static_cast<int64_t>(s.accepted - s.delivered - s.dropped.Total());
    s.highWater = highWater_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  // state_: kRun while a task is submitted or running; kEnded once the
  // subscription ended; kDropped once DropRest ran.
  static constexpr uint32_t kRun = 1;
  static constexpr uint32_t kEnded = 2;
  static constexpr uint32_t kDropped = 4;

  struct alignas(Span) Slot {
    std::byte bytes[sizeof(Span)];
  };

  Span* slot(uint64_t i) const noexcept {
    return std::launder(reinterpret_cast<Span*>(ring_[i & (slots_ - 1)].bytes));
  }

  // ---- The producer's side.

  // How many more messages the ring takes now (a fresh look at out_ when
  // the last one saw it full).
  uint64_t room() noexcept {
    if (in_ - outSeen_ >= capacity_) outSeen_ = out_.load(std::memory_order_acquire);
    return capacity_ - std::min(capacity_, in_ - outSeen_);
  }

  // Queues [from, to) of `run`, the ring having room for them: extends the
  // last span when it is not published yet and ends at `from`, else fills
  // the next slot with a new span. Publishes it now, or lists the lane for
  // PublishListed (batched). False once the lane has ended.
  bool push(LaneSpot<T> at) { return push(at.run, at.index, at.index + 1); }
  bool push(LaneRun<T>* run, uint32_t from, uint32_t to) {
    if (!extend(run, from, to)) {
      if (fill_ - tailSeen_ >= slots_) {
        tailSeen_ = tail_.load(std::memory_order_acquire);
        if (fill_ - tailSeen_ >= slots_) grow();
      }
      run->Ref();
      std::construct_at(slot(fill_), Span{LaneRunRef<T>(run), from, to});
      ++fill_;
    }
    in_ += to - from;
    if (batched_ == nullptr) return publish();
    if (!listed_) {
      listed_ = true;
      batched_->push_back(this);
    }
    return true;
  }

  // Whether [from, to) of `run` continues the last span, which no taker
  // sees yet (it is not published): then that span takes it.
  bool extend(LaneRun<T>* run, uint32_t from, uint32_t to) noexcept {
    if (fill_ == head_.load(std::memory_order_relaxed)) return false;
    Span& last = *slot(fill_ - 1);
    if (last.run.get() != run || last.end != from) return false;
    last.end = to;
    return true;
  }

  // Publishes the filled slots and makes sure a task will take them. False
  // once the lane has ended (what it had filled is then dropped).
  bool publish() {
    const uint64_t h = fill_;
    if (head_.load(std::memory_order_relaxed) == h) return true;  // nothing new
    published_.store(in_, std::memory_order_relaxed);             // for highWater only
    head_.store(h, std::memory_order_seq_cst);
    const uint32_t st = state_.load(std::memory_order_seq_cst);
    if (st & kRun && !(st & (kEnded | kDropped))) return true;  // the running task will see it
    return settleAfterPush(st);
  }

  // After a push that found no task running, or a flag: starts a task, or
  // empties the ring the flag's setter may have missed the message in.
  bool settleAfterPush(uint32_t st) {
    for (;;) {
      if (st & (kEnded | kDropped)) {
        const bool ended = (st & kEnded) != 0;
        std::vector<Span> dead;
        {
          std::lock_guard lock(mu_);
          emptyLocked(ended ? droppedEnded_ : droppedClose_, dead);
        }
        return !ended;
      }
      if (st & kRun) return true;
      if (state_.compare_exchange_weak(st, st | kRun, std::memory_order_seq_cst)) {
        start();
        return true;
      }
    }
  }

  // The ring is full (as of a fresh look at tail_).
  bool overflow(LaneSpot<T> at, const std::function<void(const SlowSubscriber&)>& slow) {
    raiseHighWater(static_cast<int64_t>(capacity_));
    // What this lane filled is published first: the policies below see and
    // take only published slots.
    if (!publish()) {
      dropLocked(droppedEnded_, 1);  // the new message; the rest was dropped with the ring
      return false;
    }
    switch (options_.overflow) {
      case Overflow::kWait:
        return waitForRoom(at);
      case Overflow::kEnd: {
        std::vector<Span> dead;
        std::lock_guard lock(mu_);
        raise(kEnded);
        droppedEnded_.Add();  // the new message; the ring's follow
        emptyLocked(droppedEnded_, dead);
        return false;
      }
      case Overflow::kDropOldest: {
        std::vector<Span> emptied;       // released outside the lock
        if (!evictOldest(1, emptied)) {  // the task took some meanwhile: room after all
          inEpisode_ = false;
          return push(at);
        }
        droppedOverflow_.Add();
        break;
      }
      case Overflow::kDropNewest:
        droppedOverflow_.Add();
        break;
    }
    const bool report = !inEpisode_;
    inEpisode_ = true;
    if (report && slow) slow(SlowSubscriber{id_, droppedOverflow_.Load()});
    return options_.overflow == Overflow::kDropOldest ? push(at) : true;
  }

  // Under kDropOldest with the ring full: queues [from, to) of `run` as
  // that many one-message offers would, at once: the ring keeps the newest
  // `capacity` of what it held and the stretch, and everything older is
  // dropped, counted as overflows (the oldest queued messages under one
  // lock, then the stretch's own front if it is longer than the capacity).
  // Nothing when the ring has room again by then: the caller goes on one
  // message at a time.
  std::optional<bool> replaceOldest(LaneRun<T>* run, uint32_t from, uint32_t to) {
    if (!publish()) return false;  // the policies take only published slots
    const uint64_t n = to - from;
    std::vector<Span> emptied;  // released outside the lock
    if (!evictOldest(n, emptied)) return std::nullopt;
    accepted_.Add(n);
    droppedOverflow_.Add(n);  // as many as the stretch brings, old ones or its own front
    const uint64_t keep = std::min(n, capacity_);
    return push(run, static_cast<uint32_t>(to - keep), to);
  }

  // Takes the `n` oldest queued messages (at most the capacity) out of a
  // full ring: the oldest spans lose their front, and an emptied span
  // leaves the ring, into `emptied`. False, and nothing taken, when the ring
  // is no longer full (the task took from it meanwhile). The caller counts
  // the drops, and published first: the whole ring is published.
  bool evictOldest(uint64_t n, std::vector<Span>& emptied) {
    std::lock_guard lock(mu_);
    uint64_t out = out_.load(std::memory_order_relaxed);
    outSeen_ = out;
    if (in_ - out < capacity_) return false;
    uint64_t left = std::min(capacity_, n);
    out += left;
    uint64_t t = tail_.load(std::memory_order_relaxed);
    while (left != 0) {
      Span* oldest = slot(t);
      const auto k = static_cast<uint32_t>(std::min<uint64_t>(left, oldest->size()));
      oldest->begin += k;
      left -= k;
      if (oldest->begin == oldest->end) {
        emptied.push_back(std::move(*oldest));
        std::destroy_at(oldest);
        ++t;
      }
    }
    tail_.store(t, std::memory_order_release);
    out_.store(out, std::memory_order_release);
    tailSeen_ = t;
    outSeen_ = out;
    return true;
  }

  // Under kWait with the ring full: waits for room (spinning for the
  // hand-over budget, then parked), for DropRest or for the end.
  bool waitForRoom(LaneSpot<T> at) {
    if (batched_) PublishListed(*batched_);  // room comes only from the task
    const auto settled = [this] {
      outSeen_ = out_.load(std::memory_order_acquire);
      return in_ - outSeen_ < capacity_ ||
             (state_.load(std::memory_order_acquire) & (kEnded | kDropped)) != 0;
    };
    if (!kit::internal::SpinUntil(kit::internal::kSpinHandOver, settled)) {
      for (;;) {
        uint32_t seq;
        {
          std::lock_guard lock(mu_);
          if (settled()) break;
          producerWaits_ = true;
          seq = room_.load(std::memory_order_relaxed);
        }
        room_.wait(seq, std::memory_order_acquire);
      }
    }
    const uint32_t st = state_.load(std::memory_order_acquire);
    if (st & (kEnded | kDropped)) {
      dropLocked(st & kEnded ? droppedEnded_ : droppedClose_, 1);
      return (st & kEnded) == 0;
    }
    inEpisode_ = false;
    return push(at);
  }

  // Replaces the ring's array by a larger one (or makes the first), under
  // the lock, so that no taker reads the old one meanwhile.
  void grow() {
    std::lock_guard lock(mu_);
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    const uint64_t h = fill_;
    uint64_t n = std::max(slots_ * 2, kFirstSlots);
    while (n <= h - t) n *= 2;
    n = std::min(n, maxSlots_);
    if (n <= slots_) return;
    auto bigger = std::make_unique<Slot[]>(n);
    for (uint64_t i = t; i != h; ++i) {
      Span* from = slot(i);
      std::construct_at(std::launder(reinterpret_cast<Span*>(bigger[i & (n - 1)].bytes)),
                        std::move(*from));
      std::destroy_at(from);
    }
    ring_ = std::move(bigger);
    slots_ = n;
    tailSeen_ = t;
  }

  // ---- Whoever takes messages out of the ring (under mu_).

  // Sets a flag (kEnded, kDropped) and makes the producer's concurrent push
  // visible: after this, a message pushed is either seen in head_ here or
  // its producer sees the flag. Under mu_.
  uint32_t raise(uint32_t flag) {
    const uint32_t old = state_.fetch_or(flag, std::memory_order_seq_cst);
    if (asymmetric_) LaneBarrier::Heavy();
    return old;
  }

  // Empties the ring, counting what it held in `reason`; the messages are
  // moved into `dead`, to be destroyed after the unlock. Under mu_.
  void emptyLocked(OwnCounter& reason, std::vector<Span>& dead) {
    const uint64_t h = head_.load(std::memory_order_seq_cst);
    uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == h) return;
    uint64_t n = 0;
    dead.reserve(h - t);
    for (; t != h; ++t) {
      n += slot(t)->size();
      dead.push_back(std::move(*slot(t)));
      std::destroy_at(slot(t));
    }
    reason.Add(n);
    out_.store(out_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    tail_.store(t, std::memory_order_release);
  }

  void dropLocked(OwnCounter& reason, uint64_t n) {
    std::lock_guard lock(mu_);
    reason.Add(n);
  }

  // The Seal callback, if it is due: sealed, and DropRest ran, or no task
  // runs and the ring is empty (or the lane ended). Under mu_.
  std::function<void()> takeDrainedLocked() {
    if (!drained_) return nullptr;
    const uint32_t st = state_.load(std::memory_order_seq_cst);
    const bool idle = !(st & kRun);
    if ((st & kDropped) || (idle && ((st & kEnded) || head_.load(std::memory_order_seq_cst) ==
                                                          tail_.load(std::memory_order_relaxed)))) {
      return std::exchange(drained_, nullptr);
    }
    return nullptr;
  }

  // Lets a producer parked under kWait look again.
  void wakeProducer() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = std::exchange(producerWaits_, false);
      if (wake) room_.fetch_add(1, std::memory_order_release);
    }
    if (wake) room_.notify_one();
  }

  void raiseHighWater(int64_t n) noexcept {
    int64_t cur = highWater_.load(std::memory_order_relaxed);
    while (n > cur && !highWater_.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
  }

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
    for (;;) {
      if (!takeBatch()) {
        const uint32_t st = state_.load(std::memory_order_acquire);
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
      std::lock_guard lock(mu_);
      if (state_.load(std::memory_order_relaxed) & (kEnded | kDropped)) return false;
      const uint64_t h = head_.load(std::memory_order_acquire);
      uint64_t t = tail_.load(std::memory_order_relaxed);
      if (t == h) return false;
      const uint64_t out = out_.load(std::memory_order_relaxed);
      raiseHighWater(static_cast<int64_t>(published_.load(std::memory_order_relaxed) - out));
      std::size_t n = 0;
      for (; t != h && n != kBatch; ++t) {
        Span* s = slot(t);
        if (n + s->size() > kBatch) {  // the batch takes the span's front
          const uint32_t part = static_cast<uint32_t>(kBatch - n);
          batch_.push_back(Span{s->run.Share(), s->begin, s->begin + part});
          s->begin += part;
          n = kBatch;
          break;
        }
        n += s->size();
        batch_.push_back(std::move(*s));
        std::destroy_at(s);
      }
      out_.store(out + n, std::memory_order_release);
      tail_.store(t, std::memory_order_release);
      handEnd_ = n;
      handStarted_.store(0, std::memory_order_relaxed);
      handCountedFrom_ = kNotCounted;
      wake = std::exchange(producerWaits_, false);
      if (wake) room_.fetch_add(1, std::memory_order_release);
    }
    if (wake) room_.notify_one();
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
    return kit::internal::SpinUntil(
        kit::internal::kSpinLoopIdle,
        [this] {
          return head_.load(std::memory_order_relaxed) != tail_.load(std::memory_order_relaxed) ||
                 (state_.load(std::memory_order_relaxed) & (kEnded | kDropped)) != 0;
        },
        kit::internal::kSpinLoopIdle);
  }

  // Clears kRun; true when the task is done (idle, or ended), false when a
  // message came meanwhile and this task took kRun back to deliver it.
  bool goIdle() {
    uint32_t st = state_.fetch_and(~kRun, std::memory_order_seq_cst) & ~kRun;
    while (!(st & (kEnded | kDropped)) &&
           head_.load(std::memory_order_seq_cst) != tail_.load(std::memory_order_relaxed)) {
      // An Offer made before the clearing saw kRun and started none.
      if (st & kRun) return true;  // a new task has it
      if (state_.compare_exchange_weak(st, st | kRun, std::memory_order_seq_cst)) return false;
    }
    settle();
    return true;
  }

  // After the task let go of kRun: runs the Seal callback if it is due.
  void settle() {
    std::unique_lock lock(mu_);
    std::function<void()> fn = takeDrainedLocked();
    lock.unlock();
    if (fn) fn();
  }

  // Delivers batch_, in order; false when the lane has ended with it. A
  // DropRest, or an end under kEnd, meanwhile drops what is left of it.
  //
  // Before each message it marks the message started (handStarted_), then
  // looks at state_: a store-load pair against DropRest's (flag, then
  // handStarted_), ordered as the wake-up's is. So either this look sees
  // kDropped and the message is not delivered, or DropRest saw it started
  // and counted only those after it.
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

  // Marks the batch's `n`th message started, then looks at state_: false
  // when the lane ended or was dropped meanwhile.
  bool mayStart(std::size_t n) noexcept {
    uint32_t st;
    if (asymmetric_) {
      handStarted_.store(n, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      st = state_.load(std::memory_order_relaxed);
    } else {
      handStarted_.store(n, std::memory_order_seq_cst);
      st = state_.load(std::memory_order_seq_cst);
    }
    return !(st & (kEnded | kDropped));
  }

  // The batch stops before its message `first` (counted from 0): the rest
  // is dropped. True: the task goes on (and finds the flag).
  bool dropHand(std::size_t first) {
    {
      std::lock_guard lock(mu_);
      dropHandLocked(first);
    }
    batch_.clear();
    return true;
  }

  // Counts the task's batch from `first` on as dropped, less what DropRest
  // already counted, and leaves nothing in hand for a later DropRest to
  // count. Under mu_.
  void dropHandLocked(std::size_t first) {
    const bool dropped = (state_.load(std::memory_order_relaxed) & kDropped) != 0;
    // DropRest counted from what it saw started: `first` or `first + 1`.
    const std::size_t uncounted = handCountedFrom_ == kNotCounted ? handEnd_ : handCountedFrom_;
    if (uncounted > first) (dropped ? droppedClose_ : droppedEnded_).Add(uncounted - first);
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
      std::lock_guard lock(mu_);
      raise(kEnded);
      dropHandLocked(next);
      emptyLocked(droppedEnded_, dead);
    }
    batch_.clear();
    wakeProducer();
    state_.fetch_and(~kRun, std::memory_order_seq_cst);
    settle();
  }

  const Subscriber<T> fn_;
  const uint64_t id_;
  const LaneOptions options_;
  const FailurePolicy failure_;
  const uint64_t capacity_;
  const uint64_t maxSlots_;
  const bool asymmetric_;

  // The producer's line: the ring's array (replaced under mu_), its size,
  // its last look at tail_, its episode. A line of its own: the fields
  // above are read by the lane's task at every call, and a producer's write
  // to a line they share would pull it back from that task each time.
  alignas(64) std::unique_ptr<Slot[]> ring_;
  uint64_t slots_ = 0;
  uint64_t tailSeen_ = 0;
  uint64_t fill_ = 0;       // the next slot to fill; head_ lags it by what is not published
  uint64_t in_ = 0;         // messages queued in the ring, ever (out_ counts those taken)
  uint64_t outSeen_ = 0;    // the last look at out_
  bool inEpisode_ = false;  // dropping since the lane last had room
  bool listed_ = false;     // in *batched_, to be published
  std::vector<LaneState*>* batched_ = nullptr;  // where a batched Offer lists the lane
  alignas(64) std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> published_{0};          // in_ as of the last publication: for highWater
  alignas(64) std::atomic<uint32_t> state_{0};  // read on every offer and call, rarely written
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> out_{0};  // messages taken out of the ring, ever; written under mu_
  std::vector<Span> batch_;       // the task's batch in hand: spans of at most kBatch messages
  // How many of the batch the task has started (it writes; DropRest reads).
  std::atomic<std::size_t> handStarted_{0};

  alignas(64) mutable kit::internal::ParkingMutex mu_;
  bool producerWaits_ = false;  // under mu_: a kWait Offer is parked on room_
  // Under mu_: the batch's size, and where DropRest began counting it.
  static constexpr std::size_t kNotCounted = ~std::size_t{0};
  std::size_t handEnd_ = 0;
  std::size_t handCountedFrom_ = kNotCounted;
  std::atomic<uint32_t> room_{0};
  std::function<void()> drained_;  // under mu_

  alignas(64) OwnCounter accepted_;
  OwnCounter droppedOverflow_;
  alignas(64) OwnCounter delivered_;
  OwnCounter failures_;
  std::atomic<int64_t> highWater_{0};
  alignas(64) OwnCounter droppedClose_;
  OwnCounter droppedEnded_;
};

}  // namespace tavrin::internal
