// The close of an AsyncTopic: the hand-shake between the closer, the calls
// still inside their shared hold, and the delivery loop. Not API. (The
// drained mark's listeners are in tavrin/internal/drain.hpp.)
//
//   CloseHandshake close;
//   // A call:
//   if (!close.Enter(me)) return ErrTopicClosed;
//   CallHold hold{close, me};  ... hand off ...  hold.Leave();
//   // The closer (the context's callback), once:
//   if (close.Begin()) wakeTheLoop();
//   // The delivery loop:
//   if (close.Requested() && close.AllLeft()) { /* nothing more can arrive */ }
//
// Contract.
//  - Once Begin has run, every Enter is refused: a steady stream of calls
//    cannot put the close off.
//  - A call that entered before Begin finishes its hand-off: AllLeft turns
//    true only once each such call has left its hold, and stays true. From
//    then on the queue can only shrink: the loop drains it and ends.
//  - Nobody waits for the calls: the loop looks at AllLeft and comes back on
//    the pool while it is false (a few nanoseconds, unless a caller was
//    preempted inside its hold).
//
// Invariants. `ready_` turns true only after `inside_` is made, both once,
// by Begin; after that only the loop reads `inside_`. Refuse closes the gate
// without a hand-shake: for a loop that is gone, when nothing will drain.
//
// Memory ordering. The gate's Enter and Close are sequentially consistent
// (tavrin/internal/slots.hpp): a call either sees the closing mark or is in
// the snapshot. Begin stores `ready_` with release after making `inside_`;
// the loop's acquire load of `ready_` (Requested) pairs with it, so the
// snapshot it then reads is complete. The store is sequentially consistent
// too, like the loop's last look (tavrin/internal/loop_state.hpp), so a
// loop about to go idle cannot miss a close.
#pragma once

#include <atomic>
#include <memory>

#include "tavrin/internal/slots.hpp"
#include "tavrin/kit/internal/check.hpp"

namespace tavrin::internal {

class CloseHandshake {
 public:
  // Enter takes a call's shared hold through `me` (the calling thread's
  // slot), or refuses once the close has begun. Thread-safe.
  bool Enter(ThreadSlot& me) noexcept { return gate_.Enter(me); }

  // Leave releases the hold Enter took. Only its thread.
  void Leave(ThreadSlot& me) noexcept { gate_.Leave(me); }

  // Begin starts the close: refuses every later Enter, notes the calls still
  // inside, and marks the close requested for the loop. False if the close
  // had begun already (or the gate was refused). Thread-safe; once.
  bool Begin() {
    if (!gate_.Close()) return false;
    inside_ = std::make_unique<SlotSnapshot>(gate_.Inside());
    ready_.store(true, std::memory_order_seq_cst);
    return true;
  }

  // Refuse refuses every later Enter without a hand-shake: for a topic
  // whose loop is gone. Thread-safe.
  void Refuse() noexcept { (void)gate_.Close(); }

  // Closed reports whether calls are refused (Begin or Refuse has run).
  // Thread-safe.
  bool Closed() const noexcept { return gate_.Closed(); }

  // Requested reports whether Begin has run. Sequentially consistent, for
  // the loop's last look. Only the loop.
  bool Requested() const noexcept { return ready_.load(std::memory_order_seq_cst); }

  // AllLeft reports, once Requested, whether every call that was inside its
  // hold at Begin has left it. Only the loop.
  bool AllLeft() {
    TAVRIN_DCHECK(inside_ != nullptr);
    return inside_->AllLeft();
  }

 private:
  SlotGate gate_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<SlotSnapshot> inside_;
};

// CallHold: a shared hold taken with CloseHandshake::Enter, released once,
// also when the hand-off throws (an allocation failing).
class CallHold {
 public:
  CallHold(CloseHandshake& close, ThreadSlot& me) noexcept : close_(close), me_(me) {}
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() { Leave(); }

  void Leave() noexcept {
    if (held_) close_.Leave(me_);
    held_ = false;
  }

 private:
  CloseHandshake& close_;
  ThreadSlot& me_;
  bool held_ = true;
};

}  // namespace tavrin::internal
