// The one spin-then-park policy of every waiter in tavrin. Not API.
//
//   // A short step of another thread (a lock holder, a completer):
//   if (!kit::internal::SpinUntil(kit::internal::kSpinHandOver, ready)) park();
//   // An idle waiter (a pool worker, a delivery loop, a lane's task), which
//   // keeps an AdaptiveSpin of its own:
//   if (!spin_.Until(kit::internal::kSpin.loopIdle, ready)) park();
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
// Spinning is earned. An idle waiter (waiting for work that may not come:
// a pool worker for its next task, a delivery loop or a lane for its next
// message) spins only while spinning has recently found work, and parks at
// once otherwise: its AdaptiveSpin (two bytes) keeps a credit, set to
// kSpin.trust by every spin that found work within the first
// 1/kSpin.earnShare of its budget, and lowered by one by every spin that
// did not (work found later is taken, but that spin cost more than a park
// and a wake would have). With no credit left the waiter parks at once,
// and every kSpin.probeEvery waits spins once more for that first part of
// its budget (a probe); a probe that finds work gives the credit back. So
// a stream whose pauses are short against the budget (a burst) keeps the
// waiter spinning and takes its work without a futex wake, and a trickle,
// whose every message comes after the budget ran out, pays part of a
// budget per probeEvery messages instead of a whole budget per message.
//
// The budgets (kSpin, a SpinOptions), in pause instructions (a pause lasts
// 10 to 140 cycles depending on the x86 generation; 23 ns on this project's
// AMD EPYC machines, so 256 pauses last about 6 us there):
//   handOver      256   waiting for another thread's short step: a lock
//                       holder (the kit's mutex, the SyncTopic queue lock),
//                       a parked thread's completer, a running subscriber
//                       call. Looks after every pause: the line it reads is
//                       its own or the lock's. Not adaptive: the step is
//                       known to be under way.
//   workerIdle    2000  a pool worker waiting for its next task before it
//                       parks (adaptive): a burst of work usually comes back
//                       within microseconds, and a worker caught spinning
//                       takes its task without a futex wake. Looks after
//                       every pause at its own slot.
//   workersAtOnce 1     how many idle pool workers spin at a time; the
//                       others park at once. Every lane's task and every
//                       topic's delivery loop gives its worker back when it
//                       goes idle, so on a busy process many workers are
//                       idle at once; spinning all of them took up to two
//                       fifths of four cores from the threads with work
//                       (perf, ten lanes on `taskset -c 0-3`). One spinner
//                       still catches the next task of a burst without a
//                       futex wake.
//   loopIdle      256   a delivery loop with an empty queue before it goes
//   (every 16)          idle and gives its worker back (adaptive). Looks
//                       every 16th pause only: a look reads every
//                       publisher's line, and looking less often leaves
//                       those lines with their publishers.
//   laneIdle      256   a lane's task with an empty ring before it goes idle
//   (every 256)         (adaptive); one look, at the end (lane.hpp says why).
//   trust         4     spins in a row that do not pay before an idle
//                       waiter parks at once: a publisher preempted once or
//                       twice in a burst does not stop the spinning.
//   earnShare     2     a spin pays when it finds work within the first
//                       half of its budget.
//   probeEvery    16    waits an idle waiter parks at once before it probes.
// The fixed budgets were chosen with bench/run's end-to-end rows (ten
// publishers into one topic, the delivery loop draining them, against a
// lock-free queue drained by one thread), on all 15 cores, on `taskset -c
// 0-3` and on `taskset -c 0,1`; docs/performance.md has the figures. On this
// project's machines run-to-run noise of that row is about +-20%, larger than
// the differences between budgets from a quarter to four times these: the
// loop looking at its queue after every pause instead of every 16th made the
// row slower, and so did a shorter worker budget (more futex wakes per
// burst). Fewer publishers than cores reward a longer loop spin (the loop
// catches the next batch warm); more publishers than cores punish it (the
// spinning loop takes a core from a publisher).
//
// The adaptive part was chosen with bench/trickle_bench.cpp (CPU per
// message, one topic at 10,000 and at 1,000 messages a second and twenty at
// 1,000 each, 10 counting subscribers, against a mutex + deque +
// condition-variable topic with one consumer thread; medians of 3 to 5
// interleaved runs on a loaded 15-vCPU machine, where one run of a row
// varies by up to 2x). Spinning before every message, as every idle waiter
// did, took 68 to 89 us of CPU per message against 24 to 36 for that topic
// (Trickle_AsyncTopic/1000 and /10000; 36 against 6 to 18 for twenty
// topics): the worker's 2000 pauses (46 us) and the loop's 256 (6 us)
// missed every time. Parking at once after two misses in a row, with a
// whole-budget probe every 16th wait, took 36 to 44 us on the one-topic
// rows; with the settings above (a probe spins half a budget, a late find
// is a miss, four misses in a row), and the pool's wakes made outside its
// worker's mutex (tavrin/kit/task.hpp), 18 to 21 us against 30 to 32 in
// the same runs, and 13 against 12 for twenty topics. The burst rows
// (AsyncTopic_Publish/10 NoOp Subscribers, EndToEnd_AsyncTopic) stayed
// within their noise: their waiters' spins find work.
//
// When spinning cannot help. On a process that may run on one CPU only
// (its affinity mask, read once), every budget is 0: the thread waited for
// cannot run while the waiter spins, so the waiter parks at once. A waited-for
// thread that was preempted costs at most one budget of spinning, then the
// waiter parks and gives its core back. Waiters never spin unboundedly,
// never yield in a loop, and never sleep a fixed time to poll.
//
// TAVRIN_SPIN_HANDOVER, TAVRIN_SPIN_WORKER_IDLE, TAVRIN_SPIN_WORKERS_AT_ONCE,
// TAVRIN_SPIN_LOOP_IDLE, TAVRIN_SPIN_LOOP_LOOK_EVERY, TAVRIN_SPIN_LANE_IDLE,
// TAVRIN_SPIN_TRUST, TAVRIN_SPIN_EARN_SHARE and TAVRIN_SPIN_PROBE_EVERY, defined
// before the first include, override the figures: only for measuring them.
#pragma once

#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdint>

#ifndef TAVRIN_SPIN_HANDOVER
#define TAVRIN_SPIN_HANDOVER 256
#endif
#ifndef TAVRIN_SPIN_WORKER_IDLE
#define TAVRIN_SPIN_WORKER_IDLE 2000
#endif
#ifndef TAVRIN_SPIN_WORKERS_AT_ONCE
#define TAVRIN_SPIN_WORKERS_AT_ONCE 1
#endif
#ifndef TAVRIN_SPIN_LOOP_IDLE
#define TAVRIN_SPIN_LOOP_IDLE 256
#endif
#ifndef TAVRIN_SPIN_LOOP_LOOK_EVERY
#define TAVRIN_SPIN_LOOP_LOOK_EVERY 16
#endif
#ifndef TAVRIN_SPIN_LANE_IDLE
#define TAVRIN_SPIN_LANE_IDLE 256
#endif
#ifndef TAVRIN_SPIN_TRUST
#define TAVRIN_SPIN_TRUST 4
#endif
#ifndef TAVRIN_SPIN_EARN_SHARE
#define TAVRIN_SPIN_EARN_SHARE 2
#endif
#ifndef TAVRIN_SPIN_PROBE_EVERY
#define TAVRIN_SPIN_PROBE_EVERY 16
#endif

namespace tavrin::kit::internal {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// SpinBudget: up to `pauses` pause instructions, looking after every
// `lookEvery` of them.
struct SpinBudget {
  int pauses = 0;
  int lookEvery = 1;
};

// SpinOptions: every budget of the policy, and how an idle waiter earns
// its spin; the figures and why are in the header comment above.
struct SpinOptions {
  int handOver = 0;
  SpinBudget workerIdle;
  int workersAtOnce = 0;
  SpinBudget loopIdle;
  SpinBudget laneIdle;
  uint8_t trust = 0;
  uint8_t probeEvery = 0;
  int earnShare = 1;
};

inline constexpr SpinOptions kSpin{
    .handOver = TAVRIN_SPIN_HANDOVER,
    .workerIdle = {TAVRIN_SPIN_WORKER_IDLE, 1},
    .workersAtOnce = TAVRIN_SPIN_WORKERS_AT_ONCE,
    .loopIdle = {TAVRIN_SPIN_LOOP_IDLE, TAVRIN_SPIN_LOOP_LOOK_EVERY},
    .laneIdle = {TAVRIN_SPIN_LANE_IDLE, TAVRIN_SPIN_LANE_IDLE},
    .trust = TAVRIN_SPIN_TRUST,
    .probeEvery = TAVRIN_SPIN_PROBE_EVERY,
    .earnShare = TAVRIN_SPIN_EARN_SHARE,
};
static_assert(kSpin.trust >= 1 && kSpin.probeEvery >= 1 && kSpin.earnShare >= 1);

// The names the kit's waiters use.
inline constexpr int kSpinHandOver = kSpin.handOver;
inline constexpr int kSpinWorkersAtOnce = kSpin.workersAtOnce;
inline constexpr int kSpinLoopIdle = kSpin.loopIdle.pauses;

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

// Spends up to `b.pauses` pause instructions waiting for `ready()`, looking
// after every `b.lookEvery` of them: true once it holds, false once the
// budget is spent. Does not look before its first pauses.
template <class Ready>
bool spinFor(SpinBudget b, Ready& ready) noexcept(noexcept(ready())) {
  for (int spent = 0; spent < b.pauses;) {
    for (int k = 0; k < b.lookEvery; ++k) cpuRelax();
    spent += b.lookEvery;
    if (ready()) return true;
  }
  return false;
}

// SpinUntil spends up to `pauses` pause instructions waiting for `ready()`,
// looking after every `lookEvery` of them, and returns true as soon as it
// holds, false once the budget is spent (the caller then parks). Looks once,
// without pausing, when spinning cannot help.
template <class Ready>
bool SpinUntil(int pauses, Ready&& ready, int lookEvery = 1) noexcept(noexcept(ready())) {
  if (ready()) return true;
  if (!spinningHelps()) return false;
  return spinFor(SpinBudget{pauses, lookEvery}, ready);
}

// AdaptiveSpin: the history of one idle waiter, kept by the waiter and used
// by one thread at a time (whatever hands the waiter from one thread to the
// next must order the two, as a task's hand-over does). Until() looks at
// `ready()` once, then spins a budget for it only while the waiter's recent
// spins found work (see the header comment); true once it holds, false when
// the caller must park.
class AdaptiveSpin {
 public:
  template <class Ready>
  bool Until(SpinBudget b, Ready&& ready) noexcept(noexcept(ready())) {
    if (ready()) return true;
    if (!spinningHelps()) return false;
    // The part of the budget within which finding work pays for the spin.
    const int earn = b.pauses / kSpin.earnShare;
    const SpinBudget first{earn, b.lookEvery < earn ? b.lookEvery : earn};
    if (credit_ == 0) {
      if (++parked_ < kSpin.probeEvery) return false;  // parks at once
      parked_ = 0;                                     // a probe
      if (!spinFor(first, ready)) return false;
      credit_ = kSpin.trust;
      return true;
    }
    if (spinFor(first, ready)) {
      credit_ = kSpin.trust;
      return true;
    }
    --credit_;  // found late or not at all: this spin did not pay
    const int rest = b.pauses - earn;
    return spinFor(SpinBudget{rest, b.lookEvery < rest ? b.lookEvery : rest}, ready);
  }

  // Spinning: whether the next Until() with work not yet there spins (for
  // tests and checks).
  bool Spinning() const noexcept { return credit_ != 0 || parked_ + 1 >= kSpin.probeEvery; }

 private:
  uint8_t credit_ = kSpin.trust;  // a new waiter spins, as after a success
  uint8_t parked_ = 0;            // waits parked at once since the last spin
};
// Every delivery loop and lane keeps one, and an idle topic's bytes are
// budgeted.
static_assert(sizeof(AdaptiveSpin) == 2);

}  // namespace tavrin::kit::internal
