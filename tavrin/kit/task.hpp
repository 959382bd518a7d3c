// Tasks: lightweight concurrent activities on an elastic, process-wide pool of
// worker threads.
//
//   kit::Go([ch] { ch.Send(42); });
//
// Starting a task never blocks the starter and never waits for a free worker:
// the task takes an idle cached thread, or a new one is created for it. A
// task that blocks keeps its thread, so no fixed bound can starve a task.
// Idle workers, kSpinWorkersAtOnce of them at a time, spin for
// kSpin.workerIdle pauses while their spins have recently found a task, and
// park at once otherwise (tavrin/kit/internal/spin.hpp); a worker idle for
// kIdleRetire ends.
//
// A task ends when its callback returns, or quietly when it throws an
// exception derived from TaskExit (a failed check in a test does this, at any
// call depth; the task's scoped exits run). Any other exception that escapes a
// task ends the process through std::terminate, as it would for std::thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "tavrin/kit/internal/continuation.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit {

// TaskExit: throw an exception of a type derived from this to end the current
// task quietly. Thread-safe.
struct TaskExit {
  virtual ~TaskExit() = default;
};

namespace internal {

// Task: an intrusive unit of work. `run` owns the record: it frees it (or
// hands it on) before it returns. Submitting allocates nothing.
struct Task {
  void (*run)(Task*) = nullptr;
};

// How long an idle worker waits for a task before it ends: long enough that
// a stream with pauses keeps its warm workers, short enough that a burst of
// blocking work leaves no crowd of idle threads behind for long.
inline constexpr std::chrono::seconds kIdleRetire{1};

class Pool {
 public:
  // Get() returns the process-wide pool. It is never destroyed, so workers
  // parked at process exit touch no destroyed state.
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // Submit runs `t` on an idle worker, or on a new one. Never blocks on the
  // task. Thread-safe.
  void Submit(Task* t) {
    std::unique_lock lock(mu_);
    if (Worker* w = idle_) {
      idle_ = w->next;
      lock.unlock();
      w->hand(t);
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this, t] { workerMain(t); }).detach();
  }

  // Threads() returns the number of live worker threads. Thread-safe.
  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  struct Worker {
    Worker* next = nullptr;
    std::atomic<Task*> slot{nullptr};
    std::mutex mu;
    std::condition_variable cv;
    bool sleeping = false;
    AdaptiveSpin spin;  // the worker's own: whether its idle spins pay

    // Called by Submit once the worker left the idle list: it is ours alone.
    // The notify comes after the mutex is let go, so the woken worker does
    // not wake into a held mutex and park on it again. The worker may take
    // the task meanwhile, run it and even retire: its record is never
    // freed (see record()), so a late notify is at worst a spurious wake of
    // the record's next worker, which looks at its slot and waits again.
    void hand(Task* t) {
      bool wake = false;
      {
        std::lock_guard lock(mu);
        slot.store(t, std::memory_order_release);
        wake = sleeping;
      }
      if (wake) cv.notify_one();
    }
  };

  Pool() = default;

  static void runTask(Task* t) {
    try {
      t->run(t);
    } catch (const TaskExit&) {
      // The task asked to end; its scoped exits have run.
    }
  }

  void workerMain(Task* first) {
    Worker& self = record();
    for (Task* t = first; t != nullptr; t = awaitNext(self)) runTask(t);
    std::lock_guard lock(mu_);
    self.next = retired_;
    retired_ = &self;
    --threads_;
  }

  // A worker's record: a retired worker's, or a new one. Records are never
  // freed: there are at most as many as there ever were live workers, and
  // a Submit that handed a task may still notify a record after its worker
  // took the task (Worker::hand).
  Worker& record() {
    {
      std::lock_guard lock(mu_);
      if (Worker* w = retired_) {
        retired_ = w->next;
        w->next = nullptr;
        return *w;
      }
    }
    return *new Worker();
  }

  // Parks `self` on the idle list until a task arrives; nullptr after
  // kIdleRetire without one (the worker is then off the list).
  Task* awaitNext(Worker& self) {
    {
      std::lock_guard lock(mu_);
      self.next = idle_;
      idle_ = &self;
    }
    // A burst of work usually comes back within microseconds: catch it
    // without a futex round trip, while this worker's spins keep finding
    // work (a trickle of tasks, each after the budget ran out, parks at
    // once). The load keeps the spin off the line until a Submit writes it.
    // At most kSpinWorkersAtOnce idle workers spin: the others park at
    // once, so that idle workers do not take the cores of the threads that
    // have work.
    Task* handed = nullptr;
    auto taken = [&self, &handed] {
      return self.slot.load(std::memory_order_relaxed) != nullptr &&
             (handed = self.slot.exchange(nullptr, std::memory_order_acquire)) != nullptr;
    };
    const bool spin = spinning_.fetch_add(1, std::memory_order_relaxed) < kSpinWorkersAtOnce;
    const bool caught = spin && self.spin.Until(kSpin.workerIdle, taken);
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    if (caught) return handed;
    std::unique_lock wl(self.mu);
    auto deadline = std::chrono::steady_clock::now() + kIdleRetire;
    for (;;) {
      if (Task* t = self.slot.exchange(nullptr, std::memory_order_acquire)) return t;
      self.sleeping = true;
      bool timedOut = self.cv.wait_until(wl, deadline) == std::cv_status::timeout;
      self.sleeping = false;
      if (Task* t = self.slot.exchange(nullptr, std::memory_order_acquire)) return t;
      if (!timedOut) continue;
      // Retire, unless a Submit took us off the list meanwhile; then its task
      // is on its way.
      wl.unlock();
      {
        std::lock_guard lock(mu_);
        for (Worker** p = &idle_; *p; p = &(*p)->next) {
          if (*p == &self) {
            *p = self.next;
            return nullptr;
          }
        }
      }
      wl.lock();
      deadline = std::chrono::steady_clock::now() + kIdleRetire;
    }
  }

  std::atomic<int> spinning_{0};  // idle workers in their spin, or about to look
  // Guards the lists and the count; held for a few instructions at a time,
  // so a contended lock spins briefly before it parks (a Submit meeting a
  // worker that goes idle, in a burst).
  mutable ParkingMutex mu_;
  Worker* idle_ = nullptr;     // LIFO: the warmest worker first; the coldest retire.
  Worker* retired_ = nullptr;  // the records of retired workers, for new ones
  std::size_t threads_ = 0;
};

// A task that runs a callable once and frees itself.
struct FnTaskKind {
  using Base = Task;
  static constexpr auto kEntry = &Task::run;
  using Link = NoLink;
  using Extra = NoExtra;
};
template <class F>
using FnTask = ContinuationRecord<FnTaskKind, F>;

}  // namespace internal

// Go starts `fn` as a task. Allocates one record for the callable. Never
// blocks. Thread-safe.
template <class F>
void Go(F&& fn) {
  using Fn = std::decay_t<F>;
  internal::Pool::Get().Submit(new internal::FnTask<Fn>(Fn(std::forward<F>(fn))));
}

}  // namespace tavrin::kit
