// Per-thread slots and the shared hold built on them: an asymmetric
// reader-writer lock whose read side writes only the calling thread's own
// cache line. Not API.
//
//   internal::SlotGate gate;              // one per guarded object
//   internal::ThreadSlot& me = internal::ThreadSlot::Mine();
//   if (gate.Enter(me)) { ...; gate.Leave(me); }   // a shared hold, or refused
//
//   gate.Close();                                // the closer: once
//   internal::SlotSnapshot inside = gate.Inside();
//   while (!inside.AllLeft()) ...                // then no hold remains
//
// Slots. Every thread that takes a hold gets a slot of its own in one
// process-wide table (a 64-byte line, made on the thread's first hold and
// handed to a later thread once it ends), so guarded objects pay nothing per
// thread. A slot's sequence number is odd while its thread is inside a hold
// and even otherwise; only that thread writes it.
//
// The gate. Enter marks the slot (one atomic exchange on the thread's own
// line) and then reads the gate's closed mark: refused once it is set.
// Close sets the mark; Inside then reads every slot and keeps those that
// were odd. Both sides order their write before their read (sequentially
// consistent), so a hold either sees the mark and is refused, or is seen by
// Inside. Once every kept slot has been seen with another number (AllLeft),
// no hold of this gate remains, and none will be granted again: everything
// written under the holds happens before what the closer does next. Holds
// last only as long as the caller keeps them (the topic keeps them for a
// few nanoseconds), and a slot that moved on counts as left however busy
// its thread is with other gates. Holds on one thread must not nest.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::internal {

class alignas(64) ThreadSlot {
 public:
  // The calling thread's slot, made on its first call.
  static ThreadSlot& Mine() {
    thread_local Owner owner;
    return *owner.slot;
  }

  // Dense index of the slot, below Table::Used(): stable while its thread
  // lives, then given to a later thread.
  uint32_t Index() const noexcept { return index_; }

  // Calls `fn(slot)` for every slot made so far.
  template <class F>
  static void ForEach(F&& fn) {
    Table& t = table();
    // Sequentially consistent, as is the store that publishes a new slot: a
    // scan that misses a slot made after it precedes that slot's first hold.
    const uint32_t n = t.used.load(std::memory_order_seq_cst);
    for (uint32_t i = 0; i < n; ++i) fn(*t.at(i));
  }

  std::atomic<uint64_t> seq{0};

 private:
  static constexpr uint32_t kChunk = 64;
  static constexpr uint32_t kChunks = 4096;  // up to 262,144 threads alive at once

  struct Table {
    std::mutex mu;
    std::atomic<uint32_t> used{0};
    std::atomic<ThreadSlot*> chunks[kChunks] = {};
    std::vector<ThreadSlot*> free;  // slots of ended threads, guarded by mu

    ThreadSlot* at(uint32_t i) const noexcept {
      return chunks[i / kChunk].load(std::memory_order_acquire) + i % kChunk;
    }
  };

  // Never destroyed: threads may still end, and scans still run, while the
  // process exits.
  static Table& table() {
    static Table* t = new Table();
    return *t;
  }

  // Holds the thread's slot and gives it back when the thread ends.
  struct Owner {
    ThreadSlot* slot;
    Owner() : slot(acquire()) {}
    ~Owner() {
      Table& t = table();
      std::lock_guard lock(t.mu);
      t.free.push_back(slot);
    }
  };

  static ThreadSlot* acquire() {
    Table& t = table();
    std::lock_guard lock(t.mu);
    if (!t.free.empty()) {
      ThreadSlot* s = t.free.back();
      t.free.pop_back();
      return s;
    }
    const uint32_t i = t.used.load(std::memory_order_relaxed);
    if (i % kChunk == 0) {
      auto* chunk = new ThreadSlot[kChunk];
      for (uint32_t k = 0; k < kChunk; ++k) chunk[k].index_ = i + k;
      t.chunks[i / kChunk].store(chunk, std::memory_order_release);
    }
    t.used.store(i + 1, std::memory_order_seq_cst);
    return t.at(i);
  }

  uint32_t index_ = 0;
};

static_assert(sizeof(ThreadSlot) == 64, "one cache line per slot");

// The slots that were inside a gate's hold when it closed, with the number
// each had then.
class SlotSnapshot {
 public:
  // Whether every kept slot has left the hold it was in.
  bool AllLeft() {
    while (!inside_.empty()) {
      auto [slot, seen] = inside_.back();
      if (slot->seq.load(std::memory_order_acquire) == seen) return false;
      inside_.pop_back();
    }
    return true;
  }

 private:
  friend class SlotGate;
  std::vector<std::pair<const ThreadSlot*, uint64_t>> inside_;
};

class SlotGate {
 public:
  // Enter takes a shared hold through `me` (the calling thread's slot), or
  // refuses once the gate is closed. Refused, nothing is held.
  bool Enter(ThreadSlot& me) noexcept {
    const uint64_t s = me.seq.load(std::memory_order_relaxed);
    me.seq.exchange(s + 1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
      me.seq.store(s + 2, std::memory_order_release);
      return false;
    }
    return true;
  }

  // Leave releases the hold Enter took.
  void Leave(ThreadSlot& me) noexcept {
    me.seq.store(me.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Close sets the closed mark: from now on Enter refuses. Returns false if
  // it was set already.
  bool Close() noexcept { return !closed_.exchange(true, std::memory_order_seq_cst); }

  // Closed reports whether Close has run. Thread-safe.
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Inside returns, after Close, the slots that may still be inside a hold.
  SlotSnapshot Inside() const {
    SlotSnapshot snap;
    ThreadSlot::ForEach([&snap](const ThreadSlot& s) {
      const uint64_t v = s.seq.load(std::memory_order_seq_cst);
      if (v & 1) snap.inside_.emplace_back(&s, v);
    });
    return snap;
  }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace tavrin::internal
