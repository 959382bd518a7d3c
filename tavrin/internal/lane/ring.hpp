// LaneRing<T, Lane>: a lane's queue: a bounded ring of spans of runs that
// the topic's delivery task fills, the overflow policies that decide what a
// full ring does with one more message, and the lane's state word. Not API;
// the lane's task that drains it is LaneState (lane.hpp).
//
//   // Inside the lane (which owns the ring, and is its Lane):
//   LaneRing<T, LaneState<T>> ring_{this, id, options.capacity, options.overflow};
//   // The delivery task (the producer):
//   ring_.Offer(run, from, to, slowHook);  // queues, or applies the policy
//   ring_.PublishFilled();                 // batched: publishes what Offer filled
//   // The lane's task, DropRest, an end (the takers), under ring_.Mutex():
//   std::size_t n = ring_.TakeLocked(batch, kBatch);
//   ring_.RaiseLocked(Ring::kDropped);
//   ring_.EmptyLocked(ring_.DroppedClose(), dead);
//
// What the ring asks of its Lane: start() (submit the lane's task; called by
// the producer when its publication moved the state word from idle to kRun)
// and a static PublishListed(std::vector<Lane*>&) (publish every lane of a
// batch, before a kWait Offer waits for room).
//
// The ring. A power-of-two array of slots, each a span (a stretch of one
// run, with a reference to it), indexed by counters that only grow: `fill_`
// (the next slot the producer fills), `head_` (the end of what it has
// published; head_ == fill_ except within a batch) and `tail_` (the oldest
// slot still queued); takers see head_ - tail_ spans. A span not yet
// published grows in place when the next message continues it, so a batch
// of a run is one slot. Messages are counted apart from slots: `in_`
// (queued by the producer, ever) and `out_` (taken out of the ring, ever);
// the ring holds in_ - out_ messages, at most the capacity, in at most as
// many spans. The array starts at kFirstSlots slots (allocated at the first
// offer) and doubles when the producer needs a slot it lacks, up to the
// capacity rounded up to a power of two; it never shrinks. A run is freed
// with its last span, so a ring that holds a few messages of each of many
// runs keeps those runs alive: one that fills a message at a time
// (kDropNewest on a slow subscriber with a capacity below the task's batch)
// may hold up to capacity + batch runs.
//
// The overflow policies (the message that meets a full ring; the ring is
// full when in_ - out_, with a fresh look at out_, is the capacity):
//   kWait        the producer publishes every listed lane, then waits for
//                room (spinning for the hand-over budget, then parked on
//                room_), for DropRest or for the end;
//   kDropNewest  the message is dropped (overflow); while the ring stays
//                full, the rest of the stretch at once;
//   kDropOldest  the oldest queued message is dropped (overflow) and the new
//                one queued; while the ring stays full, the rest of the
//                stretch replaces the oldest at once (replaceOldest);
//   kEnd         the lane ends: kEnded, the message and the ring's contents
//                dropped (laneEnded), and Offer refuses from then on.
// The first drop after the ring last had room reports an episode to the
// slow hook; later ones do not, until the ring has room again.
//
// Who writes what.
//   lane_, id_, capacity_, maxSlots_,
//   overflow_, asymmetric_        written once (construction)
//   ring_, slots_                 the producer; replaced only under mu_ (grow),
//                                 so takers, under mu_, read them safely
//   fill_, in_, tailSeen_,
//   outSeen_, inEpisode_,
//   listed_, batched_             the producer only (batched_ set once, before
//                                 the first Offer)
//   unpublished slots [head_, fill_)  the producer only
//   head_, published_             the producer (published_: in_ as of head_)
//   state_                        kRun: the lane's task and the producer that
//                                 starts it (lane.hpp); kEnded, kDropped:
//                                 RaiseLocked, under mu_, set once, never cleared
//   tail_, out_, published slots
//   [tail_, head_)                takers, under mu_ (the lane's task, the
//                                 producer's eviction and kEnd, DropRest, an end)
//   highWater_                    takers under mu_, and the producer (overflow)
//   producerWaits_                under mu_
//   room_                         under mu_ (bumped); read by the parked producer
//   accepted_, droppedOverflow_   the producer only
//   droppedClose_, droppedEnded_  under mu_ (the producer's drops take it too)
//
// Invariants (checked with TAVRIN_DCHECK where they are relied on).
//  - in_ - out_ <= capacity_: the producer queues only into room it saw,
//    and out_ only grows (push). Takers see it as published_ - out_ <=
//    capacity_ (TakeLocked), the figure highWater_ records.
//  - tail_ <= head_ <= fill_ and fill_ - tail_ <= slots_: the producer
//    fills a slot only below tailSeen_ + slots_, and takers take only below
//    head_.
//  - The spans in [tail_, head_) hold published_ - out_ messages or fewer
//    (exactly that as of the head_ a taker loaded; published_ may be newer),
//    each span non-empty and within its run.
//  - Only the producer writes unpublished slots; it publishes before any
//    policy of a full ring takes or waits, and grows only a span it has not
//    published. So takers never race the producer on a slot.
//  - Everything that takes messages out of the ring does so under mu_, and
//    is the only writer of tail_, out_ and the published slots (a span whose
//    front is taken). So the producer needs no lock to fill a slot, and an
//    eviction never races the task.
//  - Once kEnded or kDropped is set the ring stays empty: whoever pushes
//    past it (the producer, after its store-load pair) empties it.
//  - No user code runs under mu_: a message dropped under it is moved out
//    and destroyed after the unlock. The slow hook runs unlocked.
//
// Memory ordering.
//  - A slot's contents, and the run items it spans, pass from the producer
//    to the takers through head_: the seq_cst store in publish pairs with
//    the acquire load in TakeLocked (and with the seq_cst loads in
//    EmptyLocked, Empty and the lane's goIdle). One store publishes a whole
//    batch. published_ is stored (relaxed) before it and read after it.
//  - A slot's reuse, from the takers back to the producer, goes through
//    tail_: the release stores in TakeLocked, EmptyLocked and evictOldest
//    pair with the acquire load in push. The room takers make goes through
//    out_: the same three release stores pair with the acquire loads in
//    room and in waitForRoom's look.
//  - A parked kWait producer is woken through room_: the release fetch_add
//    in TakeLocked's caller (RoomMadeLocked) and in wakeProducer pairs with
//    the acquire room_.wait in waitForRoom; the lock orders producerWaits_.
//  - The wake-up is a store-load pair on each side: the producer stores
//    head_ and then reads state_ (publish, both seq_cst); the lane's task
//    clears kRun and then reads head_ (goIdle); a setter of kEnded or
//    kDropped (RaiseLocked, seq_cst fetch_or) reads head_ after it
//    (EmptyLocked, seq_cst). So at least one side sees the other: the
//    producer sees kRun clear (and starts a task) or a flag (and empties the
//    ring), or the other side sees the message. The producer pays that (a
//    locked store) once per lane and batch, not per message. RaiseLocked
//    also makes the heavy side of LaneBarrier (barrier.hpp), for the task's
//    per-call look at state_ (lane.hpp).
//  - The counters are OwnCounters: accepted_ is counted before any outcome
//    of the same message, so a snapshot that reads the outcomes first and
//    accepted_ last (StatsInto) never sees pending negative.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/lane/barrier.hpp"
#include "tavrin/internal/lane/run.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"

namespace tavrin::internal {

template <class T, class Lane>
class LaneRing {
 public:
  using Span = LaneSpan<T>;
  using SlowHook = std::function<void(const SlowSubscriber&)>;

  // The ring's first array.
  static constexpr uint64_t kFirstSlots = 64;

  // The state word: kRun while a task of the lane is submitted or running
  // (lane.hpp); kEnded once the subscription ended; kDropped once DropRest
  // ran.
  static constexpr uint32_t kRun = 1;
  static constexpr uint32_t kEnded = 2;
  static constexpr uint32_t kDropped = 4;

  LaneRing(Lane* lane, uint64_t id, int64_t capacity, Overflow overflow) noexcept
      : lane_(lane),
        id_(id),
        capacity_(static_cast<uint64_t>(std::max<int64_t>(capacity, 1))),
        maxSlots_(std::bit_ceil(std::min<uint64_t>(capacity_, uint64_t{1} << 62))),
        overflow_(overflow),
        asymmetric_(LaneBarrier::Asymmetric()) {}

  LaneRing(const LaneRing&) = delete;
  LaneRing& operator=(const LaneRing&) = delete;

  ~LaneRing() {
    const uint64_t h = fill_;
    for (uint64_t i = tail_.load(std::memory_order_relaxed); i != h; ++i) std::destroy_at(slot(i));
  }

  // ---- The producer's side (the delivery task only).

  // Offer queues the messages at [from, to) of `run` (in the order of the
  // runs' messages), as many Offers of one message each would, at the cost
  // of one: what room the ring has takes the front of the range at once,
  // and a message that meets a full ring goes through the overflow policy
  // (the rest of the range at once, while the ring stays full, under the two
  // drop policies). False once the lane has ended (the rest of the range is
  // not counted). `slow` hears of the first drop of an episode.
  bool Offer(LaneRun<T>* run, uint32_t from, uint32_t to, const SlowHook& slow) {
    while (from != to) {
      const uint32_t seen = state_.load(std::memory_order_acquire);  // pairs with RaiseLocked
      if (seen & kEnded) return false;
      if (seen & kDropped) {
        accepted_.Add(to - from);
        countDrop(droppedClose_, to - from);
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
        if (overflow_ == Overflow::kDropNewest) {
          accepted_.Add(to - from);
          droppedOverflow_.Add(to - from);
          return true;
        }
        if (overflow_ == Overflow::kDropOldest) {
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

  // Batched publishing (made once, before the first Offer): an Offer then
  // fills its slot without publishing it and lists the lane in `*list` at
  // its first Offer of a batch; PublishFilled publishes it (lane.hpp).
  void PublishBatchesTo(std::vector<Lane*>* list) noexcept { batched_ = list; }

  // Publishes what batched Offers filled (the producer, once per batch).
  void PublishFilled() {
    listed_ = false;
    (void)publish();
  }

  // ---- The takers' side (under Mutex()).

  kit::internal::ParkingMutex& Mutex() const noexcept { return mu_; }

  // Moves up to `most` published messages from the ring into `batch` (the
  // front of a span when the whole would pass `most`): how many, 0 when the
  // ring holds none. Records the high-water mark. Under mu_.
  std::size_t TakeLocked(std::vector<Span>& batch, std::size_t most) {
    const uint64_t h = head_.load(std::memory_order_acquire);  // pairs with publish's store
    uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == h) return 0;
    TAVRIN_DCHECK(h - t <= slots_);
    const uint64_t out = out_.load(std::memory_order_relaxed);
    const uint64_t published = published_.load(std::memory_order_relaxed);
    TAVRIN_DCHECK(published - out <= capacity_);  // in_ - out_ <= capacity_, as takers see it
    raiseHighWater(static_cast<int64_t>(published - out));
    std::size_t n = 0;
    for (; t != h && n != most; ++t) {
      Span* s = slot(t);
      TAVRIN_DCHECK(s->begin < s->end && s->end <= LaneRun<T>::kItems);
      if (n + s->size() > most) {  // the batch takes the span's front
        const uint32_t part = static_cast<uint32_t>(most - n);
        batch.push_back(Span{s->run.Share(), s->begin, s->begin + part});
        s->begin += part;
        n = most;
        break;
      }
      n += s->size();
      batch.push_back(std::move(*s));
      std::destroy_at(s);
    }
    TAVRIN_DCHECK(out + n <= published);
    out_.store(out + n, std::memory_order_release);  // pairs with room's acquire
    tail_.store(t, std::memory_order_release);       // pairs with push's acquire
    return n;
  }

  // Whether a producer parked under kWait must be woken now that a taker
  // made room (then room_ was bumped; call NotifyRoom after the unlock).
  // Under mu_.
  bool RoomMadeLocked() noexcept {
    const bool wake = std::exchange(producerWaits_, false);
    if (wake) room_.fetch_add(1, std::memory_order_release);  // pairs with waitForRoom's wait
    return wake;
  }
  void NotifyRoom() noexcept { room_.notify_one(); }

  // Lets a producer parked under kWait look again (after a flag was set).
  void WakeProducer() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = RoomMadeLocked();
    }
    if (wake) NotifyRoom();
  }

  // Sets a flag (kEnded, kDropped) and makes the producer's concurrent push
  // visible: after this, a message pushed is either seen in head_ by a later
  // EmptyLocked or its producer sees the flag. Returns the word before.
  // Under mu_.
  uint32_t RaiseLocked(uint32_t flag) {
    TAVRIN_DCHECK(flag == kEnded || flag == kDropped);
    const uint32_t old = state_.fetch_or(flag, std::memory_order_seq_cst);
    if (asymmetric_) LaneBarrier::Heavy();
    return old;
  }

  // Empties the ring, counting what it held in `reason`; the messages are
  // moved into `dead`, to be destroyed after the unlock. Under mu_.
  void EmptyLocked(OwnCounter& reason, std::vector<Span>& dead) {
    const uint64_t h = head_.load(std::memory_order_seq_cst);  // pairs with publish's store
    uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == h) return;
    TAVRIN_DCHECK(h - t <= slots_);
    uint64_t n = 0;
    dead.reserve(h - t);
    for (; t != h; ++t) {
      n += slot(t)->size();
      dead.push_back(std::move(*slot(t)));
      std::destroy_at(slot(t));
    }
    reason.Add(n);
    const uint64_t out = out_.load(std::memory_order_relaxed) + n;
    TAVRIN_DCHECK(out <= published_.load(std::memory_order_relaxed));
    out_.store(out, std::memory_order_release);  // pairs with room's acquire
    tail_.store(t, std::memory_order_release);   // pairs with push's acquire
  }

  // Whether the ring holds nothing published, as of a load of head_ with
  // `order` (seq_cst for a store-load pair; relaxed for a look while
  // spinning). The lane's task, or under mu_.
  bool Empty(std::memory_order order) const noexcept {
    return head_.load(order) == tail_.load(std::memory_order_relaxed);
  }

  // The state word (its kRun protocol is the lane's, lane.hpp).
  std::atomic<uint32_t>& Word() noexcept { return state_; }
  const std::atomic<uint32_t>& Word() const noexcept { return state_; }

  // Drop counters that takers add to, under mu_.
  OwnCounter& DroppedClose() noexcept { return droppedClose_; }
  OwnCounter& DroppedEnded() noexcept { return droppedEnded_; }

  // The ring's part of a snapshot, any thread: the drops, then what was
  // accepted, last (the caller read its own outcomes before).
  void StatsInto(LaneStats& s) const {
    s.dropped.overflow = droppedOverflow_.Load();
    s.dropped.closeTimeout = droppedClose_.Load();
    s.dropped.laneEnded = droppedEnded_.Load();
    s.accepted = accepted_.Load();
    s.highWater = highWater_.load(std::memory_order_relaxed);
  }

 private:
  struct alignas(Span) Slot {
    std::byte bytes[sizeof(Span)];
  };

  Span* slot(uint64_t i) const noexcept {
    return std::launder(reinterpret_cast<Span*>(ring_[i & (slots_ - 1)].bytes));
  }

  // How many more messages the ring takes now (a fresh look at out_ when
  // the last one saw it full).
  uint64_t room() noexcept {
    if (in_ - outSeen_ >= capacity_) {
      outSeen_ = out_.load(std::memory_order_acquire);  // pairs with the takers' release
    }
    return capacity_ - std::min(capacity_, in_ - outSeen_);
  }

  // Queues [from, to) of `run`, the ring having room for them: extends the
  // last span when it is not published yet and ends at `from`, else fills
  // the next slot with a new span. Publishes it now, or lists the lane for
  // PublishListed (batched). False once the lane has ended.
  bool push(LaneSpot<T> at) { return push(at.run, at.index, at.index + 1); }
  bool push(LaneRun<T>* run, uint32_t from, uint32_t to) {
    TAVRIN_DCHECK(from < to && to <= LaneRun<T>::kItems);
    if (!extend(run, from, to)) {
      if (fill_ - tailSeen_ >= slots_) {
        tailSeen_ = tail_.load(std::memory_order_acquire);  // pairs with the takers' release
        if (fill_ - tailSeen_ >= slots_) grow();
      }
      // (tailSeen_ may lag: grow read tail_ under the lock, and this
      // thread's later load sees at least that.)
      TAVRIN_DCHECK(fill_ - tail_.load(std::memory_order_relaxed) < slots_);
      run->Ref();
      std::construct_at(slot(fill_), Span{LaneRunRef<T>(run), from, to});
      ++fill_;
    }
    in_ += to - from;
    TAVRIN_DCHECK(in_ - outSeen_ <= capacity_);
    if (batched_ == nullptr) return publish();
    if (!listed_) {
      listed_ = true;
      batched_->push_back(lane_);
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
    published_.store(in_, std::memory_order_relaxed);             // read after head_
    // The store-load pair of the wake-up: pairs with TakeLocked's acquire
    // (the slots) and with goIdle's and RaiseLocked's seq_cst pairs.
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
          EmptyLocked(ended ? droppedEnded_ : droppedClose_, dead);
        }
        return !ended;
      }
      if (st & kRun) return true;
      if (state_.compare_exchange_weak(st, st | kRun, std::memory_order_seq_cst)) {
        lane_->start();
        return true;
      }
    }
  }

  // The ring is full (as of a fresh look at out_): the policy.
  bool overflow(LaneSpot<T> at, const SlowHook& slow) {
    raiseHighWater(static_cast<int64_t>(capacity_));
    // What this lane filled is published first: the policies below see and
    // take only published slots.
    if (!publish()) {
      countDrop(droppedEnded_, 1);  // the new message; the rest was dropped with the ring
      return false;
    }
    switch (overflow_) {
      case Overflow::kWait:
        return waitForRoom(at);
      case Overflow::kEnd: {
        std::vector<Span> dead;
        std::lock_guard lock(mu_);
        RaiseLocked(kEnded);
        droppedEnded_.Add();  // the new message; the ring's follow
        EmptyLocked(droppedEnded_, dead);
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
    return overflow_ == Overflow::kDropOldest ? push(at) : true;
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
    TAVRIN_DCHECK(head_.load(std::memory_order_relaxed) == fill_);
    uint64_t left = std::min(capacity_, n);
    out += left;
    uint64_t t = tail_.load(std::memory_order_relaxed);
    while (left != 0) {
      TAVRIN_DCHECK(t != fill_);  // a full ring holds the capacity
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
    tail_.store(t, std::memory_order_release);   // pairs with push's acquire
    out_.store(out, std::memory_order_release);  // pairs with room's acquire
    tailSeen_ = t;
    outSeen_ = out;
    return true;
  }

  // Under kWait with the ring full: waits for room (spinning for the
  // hand-over budget, then parked), for DropRest or for the end.
  bool waitForRoom(LaneSpot<T> at) {
    if (batched_) Lane::PublishListed(*batched_);  // room comes only from the task
    const auto settled = [this] {
      outSeen_ = out_.load(std::memory_order_acquire);  // pairs with the takers' release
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
        room_.wait(seq, std::memory_order_acquire);  // pairs with RoomMadeLocked's release
      }
    }
    const uint32_t st = state_.load(std::memory_order_acquire);
    if (st & (kEnded | kDropped)) {
      countDrop(st & kEnded ? droppedEnded_ : droppedClose_, 1);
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

  // Counts `n` dropped messages in `reason`, under the lock (the producer).
  void countDrop(OwnCounter& reason, uint64_t n) {
    std::lock_guard lock(mu_);
    reason.Add(n);
  }

  void raiseHighWater(int64_t n) noexcept {
    int64_t cur = highWater_.load(std::memory_order_relaxed);
    while (n > cur && !highWater_.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
    }
  }

  Lane* const lane_;
  const uint64_t id_;
  const uint64_t capacity_;
  const uint64_t maxSlots_;
  const Overflow overflow_;
  const bool asymmetric_;

  // The producer's line: the ring's array (replaced under mu_), its size,
  // its last looks at tail_ and out_, its episode, its batch listing. A line
  // of its own: the fields above are read by the lane's task, and a
  // producer's write to a line they share would pull it back each time.
  alignas(64) std::unique_ptr<Slot[]> ring_;
  uint64_t slots_ = 0;
  uint64_t tailSeen_ = 0;
  uint64_t fill_ = 0;       // the next slot to fill; head_ lags it by what is not published
  uint64_t in_ = 0;         // messages queued in the ring, ever (out_ counts those taken)
  uint64_t outSeen_ = 0;    // the last look at out_
  bool inEpisode_ = false;  // dropping since the lane last had room
  bool listed_ = false;     // in *batched_, to be published
  std::vector<Lane*>* batched_ = nullptr;  // where a batched Offer lists the lane
  alignas(64) std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> published_{0};          // in_ as of the last publication
  alignas(64) std::atomic<uint32_t> state_{0};  // read on every offer and call, rarely written
  alignas(64) std::atomic<uint64_t> tail_{0};   // the takers' line, written under mu_
  std::atomic<uint64_t> out_{0};                // messages taken out of the ring, ever
  std::atomic<int64_t> highWater_{0};

  alignas(64) mutable kit::internal::ParkingMutex mu_;
  bool producerWaits_ = false;  // under mu_: a kWait Offer is parked on room_
  std::atomic<uint32_t> room_{0};

  alignas(64) OwnCounter accepted_;
  OwnCounter droppedOverflow_;
  alignas(64) OwnCounter droppedClose_;
  OwnCounter droppedEnded_;
};

}  // namespace tavrin::internal
