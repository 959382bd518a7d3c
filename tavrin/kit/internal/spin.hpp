// The one spin-then-park policy of every waiter in tavrin. Not API.
//
//   if (!kit::internal::SpinUntil(kit::internal::kSpinHandOver, [&] { return ready(); })) park();
//
// A waiter that expects another thread to finish a short step (a lock
// holder letting go, a completer handing over a value, a publisher's next
// message) first looks for it a bounded number of times, with a pause
// instruction between looks, and only then parks on a futex (std::atomic
// wait, a condition variable). Spinning saves the two system calls of a
// park and a wake when the step ends within the budget; past the budget it
// only burns a core that the thread it waits for may need, so every budget
// is short.
//
// The budgets, in looks (a look is one pause instruction plus a load; a
// pause is 10 to 140 cycles depending on the x86 generation, so 256 looks
// last roughly 1 to 10 us):
//   kSpinHandOver  waiting for another thread's short step: a lock holder
//                  (the kit's mutex, the SyncTopic queue lock), a parked
//                  thread's completer, a running subscriber call.
//   kSpinIdle      a consumer with nothing to do before it gives its thread
//                  back: a pool worker waiting for its next task, a delivery
//                  loop waiting for the next message. A stream that pauses
//                  for less than this goes on without a trip through the
//                  pool.
// Chosen with bench/run's end-to-end rows (ten publishers into one topic,
// the delivery loop draining them, against a lock-free queue drained by one
// thread), on all 15 cores, on `taskset -c 0-3` and on `taskset -c 0,1`;
// docs/performance.md has the figures. Fewer publishers than cores reward a
// longer idle spin (the consumer catches the next batch warm); more
// publishers than cores punish it (the spinning consumer takes a core from
// a publisher), which is why kSpinIdle is not longer.
//
// When spinning cannot help. On a process that may run on one CPU only
// (its affinity mask, read once), every budget is 0: the thread waited for
// cannot run while the waiter spins, so the waiter parks at once. A waited-for
// thread that was preempted costs at most one budget of spinning, then the
// waiter parks and gives its core back. Waiters never spin unboundedly,
// never yield in a loop, and never sleep a fixed time to poll.
//
// TAVRIN_SPIN_HANDOVER and TAVRIN_SPIN_IDLE, defined before the first
// include, override the two budgets: only for measuring them.
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdint>

namespace tavrin::kit::internal {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#ifdef TAVRIN_SPIN_HANDOVER
inline constexpr int kSpinHandOver = TAVRIN_SPIN_HANDOVER;
#else
inline constexpr int kSpinHandOver = 256;
#endif

#ifdef TAVRIN_SPIN_IDLE
inline constexpr int kSpinIdle = TAVRIN_SPIN_IDLE;
#else
inline constexpr int kSpinIdle = 256;
#endif

// Whether spinning can help at all: false when the process may run on one
// CPU only. Read once, at the first wait.
inline bool spinningHelps() noexcept {
  static const bool helps = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
#endif
    return true;
  }();
  return helps;
}

// SpinUntil looks at `ready()` up to `budget` times, pausing between looks,
// and returns true as soon as it holds, false once the budget is spent (the
// caller then parks). Looks once, without pausing, when spinning cannot
// help.
template <class Ready>
bool SpinUntil(int budget, Ready&& ready) noexcept(noexcept(ready())) {
  if (ready()) return true;
  if (!spinningHelps()) return false;
  for (int i = 0; i < budget; ++i) {
    cpuRelax();
    if (ready()) return true;
  }
  return false;
}

}  // namespace tavrin::kit::internal
