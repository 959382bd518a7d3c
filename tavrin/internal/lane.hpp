// LaneState<T>: one lane: a bounded ring of messages that the topic's
// delivery task fills and a task of the lane's own drains into one
// subscriber. Not API (the options are in tavrin/lane.hpp).
//
//   auto lane = std::make_shared<LaneState<T>>(fn, id, options, failureHook);
//   lane->PublishBatchesTo(&filled);  // optional: publish once per batch
//   // The delivery task, for each message:
//   if (!lane->Offer(msg, &shared, slowHook)) { /* ended: drop it from the list */ }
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
//  - Offer takes no lock and makes no system call while the ring has room
//    in its array and the lane's task is running (on Linux it has no fence
//    and no read-modify-write either, see Memory ordering); it never
//    waits, except under Overflow::kWait while the ring is full (parked,
//    not spinning past the hand-over budget, until room comes, DropRest
//    runs or the lane ends).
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
// The ring. A power-of-two array of slots indexed by counters that only
// grow: `fill_` (the next slot the producer fills), `head_` (the end of what
// it has published; head_ == fill_ except within a batch) and `tail_` (the
// oldest slot still queued); the ring holds fill_ - tail_ messages, at most
// the lane's capacity, of which the task sees head_ - tail_. The array starts at kFirstSlots slots
// (allocated at the first offer) and doubles when the producer needs a slot it lacks, up to the
// capacity rounded up to a power of two; it never shrinks. So a lane that is never busy costs a
// small array, and the default capacity of 65,536 is paid only by a lane that really queues that
// much. A message is stored as a copy (kLaneCopies) or a share of the topic's node.
//
// The task takes up to kBatch messages at a time out of the ring into a
// batch of its own and delivers them from there: a batch in hand is not
// counted against the capacity (a lane holds at most its capacity plus
// kBatch), and only the ring is subject to kDropOldest. DropRest counts the
// batch's messages not yet started as dropped at once; the task, which
// owns them, frees them when the call running returns.
//
// Invariants.
//  - Only the producer writes slots, `fill_`, `head_`, the ring's array and
//    its size; it replaces the array only under `mu_`. Whoever takes out of
//    the ring takes only published slots (below `head_`); the producer
//    publishes before any policy of a full ring takes or waits.
//  - Everything that takes messages out of the ring (the task's batch, the
//    producer's eviction under kDropOldest or kEnd, DropRest, the task's end)
//    does so under `mu_`, and is the only writer of `tail_`. So the producer
//    needs no lock to fill a slot, and an eviction never races the task.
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
//  - A slot's contents pass from the producer to the task through `head_`
//    (release store, acquire load; one store publishes a whole batch), and
//    its reuse from the task back to the producer through `tail_` (release
//    store, acquire load).
//  - The wake-up is a store-load pair on each side: the producer stores
//    `head_` and then reads `state_`; the task clears kRun and then reads
//    `head_`; DropRest and the task's end set their flag and then read
//    `head_`. Each pair is ordered by a full barrier, so at least one side
//    sees the other: either the producer sees kRun clear (and starts a task)
//    or a flag (and empties the ring), or the other side sees the message.
//    The barrier is split: on Linux the producer's side is a compiler
//    barrier and the rare side (a task going idle, DropRest, an end) issues
//    membarrier(PRIVATE_EXPEDITED), which puts a full barrier in every
//    running thread of the process; so the producer's fast path has no
//    fence and no read-modify-write. Elsewhere, or under ThreadSanitizer
//    (which does not model membarrier), both sides use seq_cst operations.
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

// The asymmetric barrier needs membarrier(2); ThreadSanitizer does not model
// it, so a sanitized build uses the symmetric one.
#if defined(__linux__) && __has_include(<linux/membarrier.h>) && !defined(__SANITIZE_THREAD__) && \
    !defined(TAVRIN_LANE_SYMMETRIC_BARRIER)
#define TAVRIN_LANE_ASYMMETRIC_BARRIER 1
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "tavrin/failure.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin::internal {

// Whether a lane keeps its own copy of each message rather than a share of
// the topic's: for small trivially copyable messages a copy costs less than
// a reference count that every lane of the topic increments and decrements
// on one line.
template <class T>
inline constexpr bool kLaneCopies = kInlineMessage<T>&& std::is_trivially_copyable_v<T>;

// The lanes' split store-load barrier (see LaneState's memory ordering).
// Asymmetric() is true when the rare side can put a barrier into every
// running thread, so that the hot side needs only a compiler barrier; it is
// decided once per process.
struct LaneBarrier {
#if defined(TAVRIN_LANE_ASYMMETRIC_BARRIER)
  static bool Asymmetric() noexcept {
    static const bool ok =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ok;
  }
  // The rare side's barrier, after its seq_cst store (when Asymmetric()).
  // Once registered, the call fails only if the kernel could not allocate
  // its CPU mask; it is then made again, as the barrier is not optional.
  static void Heavy() noexcept {
    while (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    }
  }
#else
  static bool Asymmetric() noexcept { return false; }
  static void Heavy() noexcept {}
#endif
};

template <class T>
class LaneState : public std::enable_shared_from_this<LaneState<T>> {
 public:
  using Item = std::conditional_t<kLaneCopies<T>, T, std::shared_ptr<const T>>;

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
    if constexpr (!std::is_trivially_destructible_v<Item>) {
      const uint64_t h = fill_;
      for (uint64_t i = tail_.load(std::memory_order_relaxed); i != h; ++i)
        std::destroy_at(slot(i));
    }
  }

  uint64_t Id() const noexcept { return id_; }

  // The subscriber (the topic looks at it for a handle that ended it).
  const Subscriber<T>& Fn() const noexcept { return fn_; }

  // Offer queues `msg` (the delivery task only): a copy of `msg`, or
  // `*shared`, the topic's shared node of it (kLaneCopies). False once the
  // lane has ended: the topic then drops it from its list. `slow` hears of
  // the first drop of an episode.
  bool Offer(const T& msg, const std::shared_ptr<const T>* shared,
             const std::function<void(const SlowSubscriber&)>& slow) {
    const uint32_t seen = state_.load(std::memory_order_acquire);
    if (seen & kEnded) return false;
    accepted_.Add();
    if (seen & kDropped) {
      dropLocked(droppedClose_, 1);
      return true;
    }
    const uint64_t h = fill_;
    if (h - tailSeen_ >= capacity_ || h - tailSeen_ >= slots_) {
      tailSeen_ = tail_.load(std::memory_order_acquire);
      if (h - tailSeen_ >= capacity_) return overflow(msg, shared, slow);
      if (h - tailSeen_ >= slots_) grow();
    }
    inEpisode_ = false;  // it had room: a later drop starts a new episode
    return push(msg, shared);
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
    std::vector<Item> dead;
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

  struct alignas(Item) Slot {
    std::byte bytes[sizeof(Item)];
  };

  static const T& open(const Item& item) noexcept {
    if constexpr (kLaneCopies<T>) {
      return item;
    } else {
      return *item;
    }
  }

  Item* slot(uint64_t i) const noexcept {
    return std::launder(reinterpret_cast<Item*>(ring_[i & (slots_ - 1)].bytes));
  }

  // ---- The producer's side.

  // Fills the next slot; publishes it now, or lists the lane for
  // PublishListed (batched). False once the lane has ended.
  bool push(const T& msg, const std::shared_ptr<const T>* shared) {
    if constexpr (kLaneCopies<T>) {
      std::construct_at(slot(fill_), msg);
    } else {
      std::construct_at(slot(fill_), *shared);
    }
    ++fill_;
    if (batched_ == nullptr) return publish();
    if (!listed_) {
      listed_ = true;
      batched_->push_back(this);
    }
    return true;
  }

  // Publishes the filled slots and makes sure a task will take them. False
  // once the lane has ended (what it had filled is then dropped).
  bool publish() {
    const uint64_t h = fill_;
    if (head_.load(std::memory_order_relaxed) == h) return true;  // nothing new
    uint32_t st;
    if (asymmetric_) {
      head_.store(h, std::memory_order_release);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      st = state_.load(std::memory_order_relaxed);
    } else {
      head_.store(h, std::memory_order_seq_cst);
      st = state_.load(std::memory_order_seq_cst);
    }
    if (st & kRun && !(st & (kEnded | kDropped))) return true;  // the running task will see it
    return settleAfterPush(st);
  }

  // After a push that found no task running, or a flag: starts a task, or
  // empties the ring the flag's setter may have missed the message in.
  bool settleAfterPush(uint32_t st) {
    for (;;) {
      if (st & (kEnded | kDropped)) {
        const bool ended = (st & kEnded) != 0;
        std::vector<Item> dead;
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
  bool overflow(const T& msg, const std::shared_ptr<const T>* shared,
                const std::function<void(const SlowSubscriber&)>& slow) {
    raiseHighWater(static_cast<int64_t>(capacity_));
    // What this lane filled is published first: the policies below see and
    // take only published slots.
    if (!publish()) {
      dropLocked(droppedEnded_, 1);  // the new message; the rest was dropped with the ring
      return false;
    }
    switch (options_.overflow) {
      case Overflow::kWait:
        return waitForRoom(msg, shared);
      case Overflow::kEnd: {
        std::vector<Item> dead;
        std::lock_guard lock(mu_);
        raise(kEnded);
        droppedEnded_.Add();  // the new message; the ring's follow
        emptyLocked(droppedEnded_, dead);
        return false;
      }
      case Overflow::kDropOldest: {
        std::optional<Item> evicted;  // destroyed outside the lock
        if (!evictOldest(evicted)) {  // the task took some meanwhile: room after all
          inEpisode_ = false;
          return pushWithRoom(msg, shared);
        }
        break;
      }
      case Overflow::kDropNewest:
        droppedOverflow_.Add();
        break;
    }
    const bool report = !inEpisode_;
    inEpisode_ = true;
    if (report && slow) slow(SlowSubscriber{id_, droppedOverflow_.Load()});
    return options_.overflow == Overflow::kDropOldest ? pushWithRoom(msg, shared) : true;
  }

  // push, once the ring has room for one more: makes the array large
  // enough for it first.
  bool pushWithRoom(const T& msg, const std::shared_ptr<const T>* shared) {
    if (h() - tailSeen_ >= slots_) grow();
    return push(msg, shared);
  }

  uint64_t h() const noexcept { return fill_; }

  // Drops the oldest queued message, counted as an overflow, into `out`;
  // false when the ring is no longer full (the task took from it meanwhile)
  // and nothing was dropped.
  bool evictOldest(std::optional<Item>& out) {
    std::lock_guard lock(mu_);
    uint64_t t = tail_.load(std::memory_order_relaxed);
    if (h() - t >= capacity_) {
      out.emplace(std::move(*slot(t)));
      std::destroy_at(slot(t));
      tail_.store(++t, std::memory_order_release);
      droppedOverflow_.Add();
    }
    tailSeen_ = t;
    return out.has_value();
  }

  // Under kWait with the ring full: waits for room (spinning for the
  // hand-over budget, then parked), for DropRest or for the end.
  bool waitForRoom(const T& msg, const std::shared_ptr<const T>* shared) {
    if (batched_) PublishListed(*batched_);  // room comes only from the task
    const auto settled = [this] {
      tailSeen_ = tail_.load(std::memory_order_acquire);
      return h() - tailSeen_ < capacity_ ||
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
    return pushWithRoom(msg, shared);
  }

  // Replaces the ring's array by a larger one (or makes the first), under
  // the lock, so that no taker reads the old one meanwhile.
  void grow() {
    std::lock_guard lock(mu_);
    const uint64_t t = tail_.load(std::memory_order_relaxed);
    const uint64_t h = this->h();
    uint64_t n = std::max(slots_ * 2, kFirstSlots);
    while (n <= h - t) n *= 2;
    n = std::min(n, maxSlots_);
    if (n <= slots_) return;
    auto bigger = std::make_unique<Slot[]>(n);
    for (uint64_t i = t; i != h; ++i) {
      Item* from = slot(i);
      std::construct_at(std::launder(reinterpret_cast<Item*>(bigger[i & (n - 1)].bytes)),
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
  void emptyLocked(OwnCounter& reason, std::vector<Item>& dead) {
    const uint64_t h = head_.load(std::memory_order_seq_cst);
    uint64_t t = tail_.load(std::memory_order_relaxed);
    if (t == h) return;
    reason.Add(h - t);
    if constexpr (!std::is_trivially_destructible_v<Item>) dead.reserve(h - t);
    for (; t != h; ++t) {
      if constexpr (!std::is_trivially_destructible_v<Item>) dead.push_back(std::move(*slot(t)));
      std::destroy_at(slot(t));
    }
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
      raiseHighWater(static_cast<int64_t>(h - t));
      const uint64_t end = t + std::min<uint64_t>(h - t, kBatch);
      for (; t != end; ++t) {
        batch_.push_back(std::move(*slot(t)));
        std::destroy_at(slot(t));
      }
      tail_.store(t, std::memory_order_release);
      handEnd_ = batch_.size();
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
    if (asymmetric_) LaneBarrier::Heavy();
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
    std::size_t i = 0;
    for (; i != batch_.size(); ++i) {
      uint32_t st;
      if (asymmetric_) {
        handStarted_.store(i + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        st = state_.load(std::memory_order_relaxed);
      } else {
        handStarted_.store(i + 1, std::memory_order_seq_cst);
        st = state_.load(std::memory_order_seq_cst);
      }
      if (st & (kEnded | kDropped)) break;
      Item msg = std::move(batch_[i]);
      if (!deliver(open(msg), i + 1)) return false;
    }
    if (i != batch_.size()) {
      std::lock_guard lock(mu_);
      dropHandLocked(i);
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
    std::vector<Item> dead;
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
  // its last look at tail_, its episode.
  std::unique_ptr<Slot[]> ring_;
  uint64_t slots_ = 0;
  uint64_t tailSeen_ = 0;
  uint64_t fill_ = 0;       // the next slot to fill; head_ lags it by what is not published
  bool inEpisode_ = false;  // dropping since the lane last had room
  bool listed_ = false;     // in *batched_, to be published
  std::vector<LaneState*>* batched_ = nullptr;  // where a batched Offer lists the lane
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint32_t> state_{0};  // read on every offer and call, rarely written
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::vector<Item> batch_;  // the task's batch in hand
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
