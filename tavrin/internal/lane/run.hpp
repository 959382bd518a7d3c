// Runs: the messages a topic's delivery task stores once for all of its
// lanes, and the writer that stores them. Not API.
//
//   LaneRunWriter<T> runs;                 // the delivery task's
//   if (runs.Full()) offerAll(runs.TakeStretch());  // before the next Add lets it go
//   LaneSpot<T> at = runs.Add(item);       // a copy, or a share of the message
//   auto s = runs.TakeStretch();           // what was stored since: [s.from, s.to) of s.run
//   lane.Offer(s.run, s.from, s.to, ...);  // each lane takes a reference per span it queues
//   runs.Release();                        // at the topic's end
//
// A run holds up to kItems consecutive messages. A lane queues spans of runs
// (LaneSpan: items [begin, end) of one run, with a reference to it), not
// messages, so a message offered to ten lanes is written once, and a lane's
// ring gets one slot per run and batch instead of one per message: the cache
// lines that pass from the delivery task to the lanes' tasks are the run's,
// read by every lane, instead of one per lane.
//
// Who writes what.
//   LaneRun::items_      the writer (delivery task), each item once, before
//                        any span holding it is published to a lane; never
//                        changed after; destroyed with the run
//   LaneRun::size_       the writer, once, in Release (before its Unref)
//   LaneRun::refs_       any holder of a reference (the writer, a lane's
//                        producer when it queues a span, whoever drops or
//                        delivers a span: the lane's task, DropRest, an end)
//   LaneRunWriter::*     the delivery task only
//
// Invariants (checked where they are relied on).
//  - A writer's run holds n_ <= kItems items, and offered_ <= n_: what
//    TakeStretch handed out is a prefix of what was stored.
//  - A full run is let go by the next Add only after its whole stretch was
//    taken: every item stored in it was offered to the lanes.
//  - refs_ >= 1 while anyone uses the run; the last Unref frees it.
//
// Memory ordering.
//  - Items pass from the writer to a lane's task through the lane's ring
//    (its head_ release store pairs with the acquire in the task's take,
//    see ring.hpp); the run adds no ordering of its own for them.
//  - size_ is written before the writer's Unref, whose release (acq_rel)
//    pairs with the acquire of the last Unref, which reads size_ in the
//    destructor. Every reader's last use of the items happens before its
//    own Unref, and so before their destruction.
//  - Ref is relaxed: a new reference is made only by someone who holds one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrin/internal/envelope.hpp"
#include "tavrin/kit/internal/check.hpp"

namespace tavrin::internal {

// Whether a lane keeps its own copy of each message rather than a share of
// the topic's: for small trivially copyable messages a copy costs less than
// a reference count that every lane of the topic increments and decrements
// on one line.
template <class T>
inline constexpr bool kLaneCopies = kInlineMessage<T>&& std::is_trivially_copyable_v<T>;

// What a lane keeps of one message: a copy (kLaneCopies) or a share of
// the topic's node.
template <class T>
using LaneItem = std::conditional_t<kLaneCopies<T>, T, std::shared_ptr<const T>>;

// The message a lane item holds.
template <class T>
const T& OpenLaneItem(const LaneItem<T>& item) noexcept {
  if constexpr (kLaneCopies<T>) {
    return item;
  } else {
    return *item;
  }
}

// A run: up to kItems consecutive messages, stored once by the topic's
// delivery task for all of its lanes (LaneRunWriter). It is freed when its
// last reference goes: the writer's own (until the run is full or the topic
// ends) and one per span a lane holds. The reference count is the run's
// only shared write; it has a line of its own.
template <class T>
class LaneRun {
 public:
  using Item = LaneItem<T>;
  static constexpr uint32_t kItems = 256;

  LaneRun() = default;
  LaneRun(const LaneRun&) = delete;
  LaneRun& operator=(const LaneRun&) = delete;

  const Item& At(uint32_t i) const noexcept {
    TAVRIN_DCHECK(i < kItems);
    return *std::launder(reinterpret_cast<const Item*>(items_ + std::size_t{i} * sizeof(Item)));
  }

  void Ref() noexcept {
    [[maybe_unused]] const uint32_t was = refs_.fetch_add(1, std::memory_order_relaxed);
    TAVRIN_DCHECK(was >= 1);  // only a holder makes another reference
  }
  // The last reference frees the run; acq_rel, so that every reader's use
  // of the items happens before their destruction (the release pairs with
  // the acquire of whichever Unref is last).
  void Unref() noexcept {
    const uint32_t was = refs_.fetch_sub(1, std::memory_order_acq_rel);
    TAVRIN_DCHECK(was >= 1);
    if (was == 1) delete this;
  }

 private:
  template <class>
  friend class LaneRunWriter;

  ~LaneRun() {
    TAVRIN_DCHECK(size_ <= kItems);
    if constexpr (!std::is_trivially_destructible_v<Item>) {
      for (uint32_t i = 0; i != size_; ++i) std::destroy_at(&At(i));
    }
  }

  Item* place(uint32_t i) noexcept {
    return reinterpret_cast<Item*>(items_ + std::size_t{i} * sizeof(Item));
  }

  std::atomic<uint32_t> refs_{1};  // the writer's, at first
  uint32_t size_ = 0;              // set by the writer when it lets go
  alignas(64) alignas(Item) std::byte items_[kItems * sizeof(Item)];
};

// One reference to a run (moved, never copied; Share makes another).
template <class T>
class LaneRunRef {
 public:
  LaneRunRef() = default;
  explicit LaneRunRef(LaneRun<T>* adopted) noexcept : run_(adopted) {}
  LaneRunRef(LaneRunRef&& o) noexcept : run_(std::exchange(o.run_, nullptr)) {}
  LaneRunRef& operator=(LaneRunRef&& o) noexcept {
    if (this != &o) {
      reset();
      run_ = std::exchange(o.run_, nullptr);
    }
    return *this;
  }
  ~LaneRunRef() { reset(); }

  LaneRunRef Share() const noexcept {
    run_->Ref();
    return LaneRunRef(run_);
  }
  void reset() noexcept {
    if (run_) std::exchange(run_, nullptr)->Unref();
  }
  LaneRun<T>* get() const noexcept { return run_; }

 private:
  LaneRun<T>* run_ = nullptr;
};

// Where the writer stored a message: what the topic offers each lane.
template <class T>
struct LaneSpot {
  LaneRun<T>* run;
  uint32_t index;
};

// A lane's queued messages: items [begin, end) of one run.
template <class T>
struct LaneSpan {
  LaneRunRef<T> run;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t size() const noexcept { return end - begin; }
};

// The topic's writer of runs (its delivery task only): Add stores a message
// once for every lane it is then offered to; TakeStretch hands out what was
// stored since the last time, all of the current run, to be offered to the
// lanes before the run is let go (Full: the next Add lets it go).
template <class T>
class LaneRunWriter {
 public:
  LaneRunWriter() = default;
  LaneRunWriter(const LaneRunWriter&) = delete;
  LaneRunWriter& operator=(const LaneRunWriter&) = delete;
  ~LaneRunWriter() { Release(); }

  // A stretch of one run: items [from, to).
  struct Stretch {
    LaneRun<T>* run;
    uint32_t from;
    uint32_t to;
    bool empty() const noexcept { return from == to; }
  };

  template <class U>
  LaneSpot<T> Add(U&& item) {
    if (run_ == nullptr || n_ == LaneRun<T>::kItems) {
      TAVRIN_DCHECK(offered_ == n_);  // the full run's stretch was taken
      Release();
      run_ = new LaneRun<T>;
    }
    std::construct_at(run_->place(n_), std::forward<U>(item));
    return {run_, n_++};
  }

  // Whether the next Add starts a new run (and lets this one go).
  bool Full() const noexcept { return run_ != nullptr && n_ == LaneRun<T>::kItems; }

  // What was stored since the last call (maybe nothing).
  Stretch TakeStretch() noexcept {
    TAVRIN_DCHECK(offered_ <= n_);
    return {run_, std::exchange(offered_, n_), n_};
  }

  // Lets go of the run being filled (it lives on in the lanes' spans).
  void Release() noexcept {
    if (run_ == nullptr) return;
    run_->size_ = n_;  // before the writer's Unref, which releases it
    std::exchange(run_, nullptr)->Unref();
    n_ = 0;
    offered_ = 0;
  }

 private:
  LaneRun<T>* run_ = nullptr;
  uint32_t n_ = 0;        // items stored in run_
  uint32_t offered_ = 0;  // of which TakeStretch handed out
};

}  // namespace tavrin::internal
