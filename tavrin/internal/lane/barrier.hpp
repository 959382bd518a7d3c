// LaneBarrier: the split store-load barrier between a lane's task and the
// rare sides that stop it (DropRest, an end). Not API.
//
//   // The hot side (the lane's task, before each call):
//   if (LaneBarrier::Asymmetric()) {
//     mine.store(x, std::memory_order_relaxed);
//     std::atomic_signal_fence(std::memory_order_seq_cst);
//     seen = theirs.load(std::memory_order_relaxed);
//   } else { /* both seq_cst */ }
//   // The rare side:
//   theirs.fetch_or(flag, std::memory_order_seq_cst);
//   if (LaneBarrier::Asymmetric()) LaneBarrier::Heavy();
//   seen = mine.load(std::memory_order_seq_cst);
//
// The protocol. Each side stores its own word and then loads the other's; at
// least one of them must see the other's store (a store-load pair: Dekker's
// shape). A seq_cst store and load on each side gives that, at the cost of a
// full fence on the hot side once per message. Split, the hot side issues
// only a compiler barrier, and the rare side, after its store, calls Heavy:
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) runs a full barrier on every
// CPU that is running a thread of this process, so the hot side's store is
// either visible to the rare side's later load, or the hot side had not yet
// made its load, which then sees the rare side's store.
//
// Ownership. Nothing is written here but the process's registration, made
// once (a function-local static) by the first Asymmetric().
//
// Invariants. Asymmetric() is decided once per process and never changes,
// so every lane, and both sides of each, agree on which form they use (a
// lane also reads it once, at construction). Heavy() does not return until
// the barrier was made: the rare side's correctness depends on it.
//
// Where it is split. On Linux with <linux/membarrier.h>, when registering
// for the expedited command succeeds. Not under ThreadSanitizer, which does
// not model membarrier and would report the hot side's relaxed pair as a
// race; nor where TAVRIN_LANE_SYMMETRIC_BARRIER is defined. Elsewhere both
// sides use seq_cst operations and Heavy does nothing.
#pragma once

#if defined(__linux__) && __has_include(<linux/membarrier.h>) && !defined(__SANITIZE_THREAD__) && \
    !defined(TAVRIN_LANE_SYMMETRIC_BARRIER)
#define TAVRIN_LANE_ASYMMETRIC_BARRIER 1
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavrin::internal {

struct LaneBarrier {
#if defined(TAVRIN_LANE_ASYMMETRIC_BARRIER)
  // True when the rare side can put a barrier into every running thread, so
  // that the hot side needs only a compiler barrier; decided once per process.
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

}  // namespace tavrin::internal
