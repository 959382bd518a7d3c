// HandOff<M>: a multi-producer, single-consumer queue made of one part per
// producing thread. Not API.
//
//   internal::HandOff<int64_t> q;
//   auto& part = q.PartOf(internal::ThreadSlot::Mine());   // producer
//   q.Push(part, int64_t{42});
//   q.PushPointer(part, kMyKind, record);
//   q.Drain([](int64_t&& m) { ... },
//           [](uint8_t kind, void* p) { ...; return true; });   // consumer
//
// Each thread that pushes gets a part of its own (made on its first push,
// found again through a small thread_local cache), so producers write only
// their own part's lines plus the line of the block they fill, which the
// consumer reads. What one thread pushes is drained in its order, whatever
// the kind of entry; parts are not ordered against each other. An entry is
// either a message (kind kMessage) or a pointer with a kind of the owner's
// choosing, so other kinds of calls can travel in the same order as the
// messages.
//
// A part is a chain of blocks, each holding its entries inline: an entry
// costs max(sizeof(M), sizeof(void*)) plus one byte for its kind. The first
// block of a part is small (a topic published by many threads stays small);
// each next block is twice as large up to kMaxBlock entries. The consumer
// hands each block it has finished back to its producer (one spare per
// part), so a steady stream allocates nothing.
//
// The consumer takes each part's entries in batches: one acquire load of
// the block's committed count, then plain reads of the entries. It takes
// only what a producer has finished (see Drain): the blocks it has left,
// and its open block once it went quiet, so that it never reads the lines
// a producer is writing while that producer is active. A push
// publishes its entry with a sequentially consistent store, so a producer
// may read the consumer's state right after it (a push followed by a check
// whether the consumer sleeps needs that order).
//
// Push, PushPointer and PartOf: only the thread the part belongs to. Drain
// and Empty: only the one consumer. Messages still queued when the queue is
// destroyed are destroyed with it; pointers are not freed: Drain them first.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/slots.hpp"

namespace tavrin::internal {

inline std::atomic<uint64_t>& handOffIds() {
  static std::atomic<uint64_t> ids{1};
  return ids;
}

template <class M>
class HandOff {
  struct alignas(alignof(M) > alignof(void*) ? alignof(M) : alignof(void*)) Storage {
    unsigned char bytes[sizeof(M) > sizeof(void*) ? sizeof(M) : sizeof(void*)];
  };

  struct Block {
    std::atomic<uint32_t> committed{0};  // entries written; the producer stores, the consumer loads
    uint32_t cap = 0;
    std::atomic<Block*> next{nullptr};

    static constexpr std::size_t kAlign = alignof(Storage) > 64 ? alignof(Storage) : 64;
    static constexpr std::size_t kHeader = (sizeof(std::atomic<uint32_t>) + sizeof(uint32_t) +
                                            sizeof(std::atomic<Block*>) + alignof(Storage) - 1) /
                                           alignof(Storage) * alignof(Storage);

    Storage* slot(uint32_t i) noexcept {
      return reinterpret_cast<Storage*>(reinterpret_cast<unsigned char*>(this) + kHeader) + i;
    }
    // The kinds follow the slots. `n` is the block's cap, passed in so that
    // the hot loops do not reload it from the line `committed` lives on.
    uint8_t* kinds(uint32_t n) noexcept { return reinterpret_cast<uint8_t*>(slot(n)); }

    static Block* Make(uint32_t cap) {
      void* mem = ::operator new(bytes(cap), std::align_val_t(kAlign));
      auto* b = new (mem) Block();
      b->cap = cap;
      return b;
    }
    // The unsized aligned form: sized deallocation is off by default in
    // some compilers (clang), and a header must build in every user's build.
    static void Free(Block* b) noexcept {
      b->~Block();
      ::operator delete(b, std::align_val_t(kAlign));
    }
    static std::size_t bytes(uint32_t cap) noexcept {
      return kHeader + std::size_t{cap} * (sizeof(Storage) + 1);
    }
  };

 public:
  static constexpr uint8_t kMessage = 0;
  static constexpr uint32_t kFirstBlock = 8;
  static constexpr uint32_t kMaxBlock = 256;

  // One producer's part of the queue. Who writes what:
  //   owner, next        written once, before the part is published; read by all
  //   tail .. pushed     the producer, per push (pushed is read by Stats)
  //   head .. quiet      the consumer; spare is exchanged by both, once a block
  // Each group has a line of its own: the consumer's walk over the parts
  // reads `next`, never a line the producer is writing.
  class Part {
   private:
    friend class HandOff;
    alignas(64) uint32_t owner = 0;
    Part* next = nullptr;  // fixed once the part is published
    // The producer's line.
    alignas(64) Block* tail = nullptr;
    uint32_t tailIdx = 0;
    uint32_t tailCap = 0;
    uint64_t mark = 0;
    OwnCounter pushed;  // messages pushed into this part so far
    // The consumer's line.
    alignas(64) Block* head = nullptr;
    uint32_t headIdx = 0;
    uint32_t seen = 0;                   // the tail block's committed count at the last look
    std::atomic<Block*> spare{nullptr};  // a finished block, back to the producer
  };

  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
  ~HandOff() {
    Part* p = parts_.load(std::memory_order_acquire);
    auto dropMessage = [](M&) {};
    auto dropPointer = [](uint8_t, void*) { return true; };
    while (p) {
      drainPart(*p, dropMessage, dropPointer, nullptr);
      for (Block* b = p->head; b;) {
        Block* n = b->next.load(std::memory_order_relaxed);
        Block::Free(b);
        b = n;
      }
      if (Block* s = p->spare.load(std::memory_order_relaxed)) Block::Free(s);
      Part* n = p->next;
      delete p;
      p = n;
    }
  }

  // PartOf returns the part of the thread whose slot is `me`, made on its
  // first call. Only that thread.
  Part& PartOf(const ThreadSlot& me) {
    struct Entry {
      uint64_t id;
      Part* part;
    };
    thread_local Entry cache[kCache] = {};
    Entry& e = cache[id_ % kCache];
    if (e.id == id_) [[likely]]
      return *e.part;
    Part* p = findOrMake(me.Index());
    e = Entry{id_, p};
    return *p;
  }

  // Push appends a message made from `msg` (an M, or what M is made from)
  // to `part`, made in place: no copy of it on the way. Counted before it
  // is committed (Pushed). Only the part's thread.
  template <class U>
  void Push(Part& part, U&& msg) {
    Block* b = room(part);
    const uint32_t i = part.tailIdx;
    new (b->slot(i)) M(std::forward<U>(msg));
    b->kinds(part.tailCap)[i] = kMessage;
    part.pushed.Add();
    commit(part, b, i);
  }

  // Pushed returns how many messages every part has been pushed so far (not
  // pointers). A consumer that took a message has seen it counted here.
  // Thread-safe.
  uint64_t Pushed() const noexcept {
    uint64_t n = 0;
    for (Part* p = parts_.load(std::memory_order_acquire); p; p = p->next) n += p->pushed.Load();
    return n;
  }

  // Mark is a word of the part's own for its producer (it starts at 0);
  // the queue does not use it. Only the part's thread.
  static uint64_t& Mark(Part& part) noexcept { return part.mark; }

  // PushPointer appends `p` with `kind` (not kMessage). Only the part's
  // thread.
  void PushPointer(Part& part, uint8_t kind, void* p) {
    Block* b = room(part);
    const uint32_t i = part.tailIdx;
    new (b->slot(i)) void*(p);
    b->kinds(part.tailCap)[i] = kind;
    commit(part, b, i);
  }

  // Drain takes the entries its producers have finished, part after part,
  // each part's in its order: `onMessage(M&)` for a message (the entry
  // itself, destroyed once the handler returns or throws), `onPointer(kind,
  // p)` for the rest. `onPointer` returns false to leave its entry where it
  // is and stop taking from that part in this call (the part's later
  // entries wait behind it). Returns how many it took. A message is off the
  // queue before its handler runs, so a handler that throws leaves the
  // queue consistent (the exception passes through, the entry destroyed; a
  // pointer entry counts as taken then).
  //
  // Finished means: every block its producer has left, and the block it is
  // filling only once its committed count has not moved since the last
  // Drain looked at it (the producer went quiet). While a producer is
  // active its open block is left alone, and `*deferred` is set: a reader
  // in the lines a producer is writing would cost each push a cache-line
  // transfer, so the consumer stays behind and looks again a little later.
  // Without `deferred` (once no producer can push any more, or for a
  // consumer that must see every push at once) everything committed is
  // taken.
  // Only the consumer.
  template <class OnMessage, class OnPointer>
  std::size_t Drain(OnMessage&& onMessage, OnPointer&& onPointer, bool* deferred = nullptr) {
    std::size_t n = 0;
    for (Part* p = parts_.load(std::memory_order_acquire); p; p = p->next) {
      n += drainPart(*p, onMessage, onPointer, deferred);
    }
    return n;
  }

  // Empty reports whether no part holds an entry committed so far. Its loads
  // are sequentially consistent: a consumer that announces it sleeps and
  // then finds the queue empty cannot miss a push that was not seen to find
  // it awake. Only the consumer.
  bool Empty() const noexcept {
    for (Part* p = parts_.load(std::memory_order_seq_cst); p; p = p->next) {
      Block* b = p->head;
      if (b->committed.load(std::memory_order_seq_cst) > p->headIdx) return false;
      if (p->headIdx == b->cap && b->next.load(std::memory_order_seq_cst) != nullptr) return false;
    }
    return true;
  }

 private:
  static constexpr uint64_t kCache = 8;

  Part* find(uint32_t owner) const noexcept {
    for (Part* p = parts_.load(std::memory_order_acquire); p; p = p->next) {
      if (p->owner == owner) return p;
    }
    return nullptr;
  }

  // The part of `owner` on its thread's first push here (or once the
  // thread's cache lost it): a call of its own, so that PartOf inlines only
  // the cache's test.
  [[gnu::noinline]] Part* findOrMake(uint32_t owner) {
    Part* p = find(owner);
    return p != nullptr ? p : make(owner);
  }

  Part* make(uint32_t owner) {
    auto* p = new Part();
    p->owner = owner;
    p->tail = p->head = Block::Make(kFirstBlock);
    p->tailCap = kFirstBlock;
    Part* h = parts_.load(std::memory_order_relaxed);
    do {
      p->next = h;
    } while (
        !parts_.compare_exchange_weak(h, p, std::memory_order_seq_cst, std::memory_order_relaxed));
    return p;
  }

  // The block the next entry of `part` goes into.
  Block* room(Part& part) {
    if (part.tailIdx < part.tailCap) [[likely]]
      return part.tail;
    return grow(part);
  }

  // The next block of `part`, once its tail block is full: the spare the
  // consumer handed back when it is large enough, else a new one. A call
  // of its own, so that a push inlines only the test above.
  [[gnu::noinline]] Block* grow(Part& part) {
    Block* b = part.tail;
    const uint32_t want = std::min(part.tailCap * 2, kMaxBlock);
    Block* nb = part.spare.exchange(nullptr, std::memory_order_acquire);
    if (nb != nullptr && nb->cap < want) {
      Block::Free(nb);
      nb = nullptr;
    }
    if (nb == nullptr) {
      nb = Block::Make(want);
    } else {
      nb->committed.store(0, std::memory_order_relaxed);
      nb->next.store(nullptr, std::memory_order_relaxed);
    }
    b->next.store(nb, std::memory_order_release);
    part.tail = nb;
    part.tailIdx = 0;
    part.tailCap = nb->cap;
    return nb;
  }

  static void commit(Part& part, Block* b, uint32_t i) noexcept {
    b->committed.store(i + 1, std::memory_order_seq_cst);
    part.tailIdx = i + 1;
  }

  template <class OnMessage, class OnPointer>
  static std::size_t drainPart(Part& p, OnMessage& onMessage, OnPointer& onPointer,
                               bool* deferred) {
    std::size_t n = 0;
    for (;;) {
      Block* b = p.head;
      const uint32_t cap = b->cap;
      uint32_t end = b->committed.load(std::memory_order_acquire);  // pairs with commit's store
      if (deferred != nullptr && end > p.headIdx && end < cap &&
          b->next.load(std::memory_order_acquire) == nullptr) {
        // The producer's open block: taken only once it stopped moving.
        if (end != p.seen) {
          p.seen = end;
          *deferred = true;
          return n;
        }
      }
      const uint8_t* kinds = b->kinds(cap);
      while (p.headIdx < end) {
        const uint32_t i = p.headIdx++;
        ++n;
        if (kinds[i] == kMessage) {
          // The handler reads the entry where it is, and it is destroyed
          // when the handler returns or throws: no copy on the way.
          struct Destroy {
            M* m;
            ~Destroy() { m->~M(); }
          } slot{std::launder(reinterpret_cast<M*>(b->slot(i)))};
          onMessage(*slot.m);
        } else if (!onPointer(kinds[i], *std::launder(reinterpret_cast<void**>(b->slot(i))))) {
          --p.headIdx;
          return n - 1;
        }
      }
      if (p.headIdx < cap) return n;
      Block* next = b->next.load(std::memory_order_acquire);  // pairs with grow's release
      if (next == nullptr) return n;
      p.head = next;
      p.headIdx = 0;
      p.seen = 0;
      Block* expected = nullptr;
      if (!p.spare.compare_exchange_strong(expected, b, std::memory_order_release,
                                           std::memory_order_relaxed)) {
        Block::Free(b);
      }
    }
  }

  std::atomic<Part*> parts_{nullptr};
  const uint64_t id_ = handOffIds().fetch_add(1, std::memory_order_relaxed);
};

}  // namespace tavrin::internal
