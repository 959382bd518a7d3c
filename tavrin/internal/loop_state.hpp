// LoopState: the scheduling word of a delivery loop that runs on the pool
// only while it has input. Not API.
//
//   // A caller, right after its push into the loop's queue:
//   if (state.Wake()) pool.Submit(loop);
//   // The loop, on a pool worker:
//   state.Run();
//   for (;;) {
//     ... drain ...
//     state.Checking();                       // announce the last look
//     if (queueEmpty() && state.TryIdle()) return;   // idle: touch nothing more
//     state.Resume();
//   }
//   state.Done();                            // ended for good
//
// States: kIdle (no run; the next Wake submits one), kScheduled (submitted,
// not yet running), kRunning, kChecking (the loop found nothing and takes
// a last look before it goes idle), kWanted (a caller pushed during that
// last look), kDone (the loop ended; nothing schedules it again).
//
// Contract.
//  - At most one run of the loop exists at a time: Wake returns true only
//    on the move from kIdle to kScheduled, and a run leaves kIdle only as
//    its very last act (TryIdle). So only one run ever touches the queue's
//    consumer side.
//  - No push is missed: a caller that pushed and then called Wake either
//    scheduled a run, or the loop is scheduled or running and will look at
//    the queue after that push.
//
// Invariants. Callers move the word only kIdle -> kScheduled and
// kChecking -> kWanted; the loop makes every other move, and kDone is
// final.
//
// Memory ordering. The caller's push is sequentially consistent (or
// followed by a fence) and so is Wake's load; the loop's store of kChecking
// and its last look at the queue are sequentially consistent too. In the
// single total order either the loop's last look comes after the push (it
// sees the message), or the caller's load comes after kChecking (it sees
// kChecking, kIdle or a later run's state and moves it). TryIdle's
// compare-exchange fails if a caller moved kChecking to kWanted meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"

namespace tavrin::internal {

class LoopState {
 public:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kScheduled = 1;
  static constexpr uint32_t kRunning = 2;
  static constexpr uint32_t kChecking = 3;
  static constexpr uint32_t kWanted = 4;
  static constexpr uint32_t kDone = 5;

  // Wake: after a push, by any caller. True when the caller must submit
  // the loop (it was idle); false when a run will see the push.
  bool Wake() noexcept {
    uint32_t s = state_.load(std::memory_order_seq_cst);
    for (;;) {
      if (s == kIdle) {
        if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
          return true;
        }
      } else if (s == kChecking) {
        if (state_.compare_exchange_weak(s, kWanted, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
          return false;
        }
      } else {
        return false;  // scheduled, running, wanted or done: the loop will see it
      }
    }
  }

  // Run: the loop, at the start of a run (or once it goes on after a last
  // look that found input).
  void Run() noexcept {
    TAVRIN_DCHECK(state_.load(std::memory_order_relaxed) != kIdle &&
                  state_.load(std::memory_order_relaxed) != kDone);
    state_.store(kRunning, std::memory_order_relaxed);
  }

  // Checking: the loop announces its last look; it must then look at its
  // queue (sequentially consistent loads) before TryIdle.
  void Checking() noexcept {
    TAVRIN_DCHECK(state_.load(std::memory_order_relaxed) == kRunning);
    state_.store(kChecking, std::memory_order_seq_cst);
  }

  // TryIdle: after a last look that found nothing. True: the loop is idle
  // and its run must end without touching anything guarded by it. False: a
  // caller pushed meanwhile; call Resume and go on.
  bool TryIdle() noexcept {
    uint32_t expected = kChecking;
    return state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel,
                                          std::memory_order_relaxed);
  }

  // Resume: the loop goes on after a last look (it found input, or TryIdle
  // failed).
  void Resume() noexcept { state_.store(kRunning, std::memory_order_relaxed); }

  // Done: the loop has ended for good; Wake never schedules it again.
  void Done() noexcept { state_.store(kDone, std::memory_order_seq_cst); }

  // Load: the current state, for checks and tests.
  uint32_t Load() const noexcept { return state_.load(std::memory_order_acquire); }

  // SpinForInput: the loop, with nothing to do, before its last look: looks
  // at `ready()`, then waits for it for up to kSpin.loopIdle pauses, looking
  // every 16th (tavrin/kit/internal/spin.hpp), but only while this loop's
  // recent waits found input that way; true once it holds. A stream that
  // pauses only briefly goes on without a trip through the pool, and a
  // trickle goes idle at once instead of spinning before every message.
  // Only the loop calls it, one run at a time: the history it keeps is
  // handed from one run to the next by this word (TryIdle, then a caller's
  // Wake and the pool's hand-over).
  template <class Ready>
  bool SpinForInput(Ready&& ready) const noexcept(noexcept(ready())) {
    return idle_.Until(kit::internal::kSpin.loopIdle, ready);
  }

 private:
  std::atomic<uint32_t> state_{kIdle};
  mutable kit::internal::AdaptiveSpin idle_;  // the loop's: does its idle spin pay
};

}  // namespace tavrin::internal
