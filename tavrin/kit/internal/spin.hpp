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
// The budgets, in pause instructions (a pause lasts 10 to 140 cycles
// depending on the x86 generation, so 256 pauses last roughly 1 to 10 us):
//   kSpinHandOver    256   waiting for another thread's short step: a lock
//                          holder (the kit's mutex, the SyncTopic queue
//                          lock), a parked thread's completer, a running
//                          subscriber call. Looks after every pause: the
//                          line it reads is its own or the lock's.
//   kSpinWorkerIdle  2000  a pool worker waiting for its next task before it
//                          parks: a burst of work usually comes back within
//                          microseconds, and a worker caught spinning takes
//                          its task without a futex wake. Looks after every
//                          pause at its own slot.
//   kSpinWorkersAtOnce 1   how many idle pool workers spin at a time; the
//                          others park at once. Every lane's task and every
//                          topic's delivery loop gives its worker back when
//                          it goes idle, so on a busy process many workers
//                          are idle at once; spinning all of them took up
//                          to two fifths of four cores from the threads
//                          with work (perf, ten lanes on `taskset -c 0-3`).
//                          One spinner still catches the next task of a
//                          burst without a futex wake.
//   kSpinLoopIdle    256   a delivery loop with an empty queue before it goes
//                          idle and gives its worker back. Looks every
//                          kLoopIdleLookEvery (16) pauses only: a look reads
//                          every publisher's line, and looking less often
//                          leaves those lines with their publishers.
// Chosen with bench/run's end-to-end rows (ten publishers into one topic,
// the delivery loop draining them, against a lock-free queue drained by one
// thread), on all 15 cores, on `taskset -c 0-3` and on `taskset -c 0,1`;
// docs/performance.md has the figures. On this project's machines (a
// 15-vCPU VM) run-to-run noise of that row is about +-20%, larger than the
// differences between budgets from a quarter to four times these, so the
// figures are the ones the earlier waiters had, each measured then: the
// loop looking at its queue after every pause instead of every 16th made
// the row slower, and so did a shorter worker budget (more futex wakes per
// burst). Fewer publishers than cores reward a longer loop spin (the loop
// catches the next batch warm); more publishers than cores punish it (the
// spinning loop takes a core from a publisher).
//
// When spinning cannot help. On a process that may run on one CPU only
// (its affinity mask, read once), every budget is 0: the thread waited for
// cannot run while the waiter spins, so the waiter parks at once. A waited-for
// thread that was preempted costs at most one budget of spinning, then the
// waiter parks and gives its core back. Waiters never spin unboundedly,
// never yield in a loop, and never sleep a fixed time to poll.
//
// TAVRIN_SPIN_HANDOVER, TAVRIN_SPIN_WORKER_IDLE, TAVRIN_SPIN_WORKERS_AT_ONCE,
// TAVRIN_SPIN_LOOP_IDLE and TAVRIN_SPIN_LOOP_LOOK_EVERY, defined before the
// first include, override the figures: only for measuring them.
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

#ifdef TAVRIN_SPIN_WORKER_IDLE
inline constexpr int kSpinWorkerIdle = TAVRIN_SPIN_WORKER_IDLE;
#else
inline constexpr int kSpinWorkerIdle = 2000;
#endif

#ifdef TAVRIN_SPIN_WORKERS_AT_ONCE
inline constexpr int kSpinWorkersAtOnce = TAVRIN_SPIN_WORKERS_AT_ONCE;
#else
inline constexpr int kSpinWorkersAtOnce = 1;
#endif

#ifdef TAVRIN_SPIN_LOOP_IDLE
inline constexpr int kSpinLoopIdle = TAVRIN_SPIN_LOOP_IDLE;
#else
inline constexpr int kSpinLoopIdle = 256;
#endif
#ifdef TAVRIN_SPIN_LOOP_LOOK_EVERY
inline constexpr int kLoopIdleLookEvery = TAVRIN_SPIN_LOOP_LOOK_EVERY;
#else
inline constexpr int kLoopIdleLookEvery = 16;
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

// SpinUntil spends up to `pauses` pause instructions waiting for `ready()`,
// looking after every `lookEvery` of them, and returns true as soon as it
// holds, false once the budget is spent (the caller then parks). Looks once,
// without pausing, when spinning cannot help.
template <class Ready>
bool SpinUntil(int pauses, Ready&& ready, int lookEvery = 1) noexcept(noexcept(ready())) {
  if (ready()) return true;
  if (!spinningHelps()) return false;
  for (int spent = 0; spent < pauses;) {
    for (int k = 0; k < lookEvery; ++k) cpuRelax();
    spent += lookEvery;
    if (ready()) return true;
  }
  return false;
}

}  // namespace tavrin::kit::internal
