// RWLock: a writer-preferring reader-writer lock whose shared hold may be
// released by another thread than the one that took it.
//
//   kit::RWLock mu;
//   mu.lock_shared();                       // on the caller's thread
//   kit::Go([&mu] { ...; mu.unlock_shared(); });   // released by a task
//
//   mu.LockAsync([&] { ...; mu.unlock(); });  // exclusive, as a continuation
//
// Guarantees:
//  - Shared holds never exclude one another; the exclusive hold excludes
//    every shared hold and every other exclusive hold.
//  - Writer preference: once an exclusive request waits, new shared requests
//    wait behind it until it has been granted and released, so a stream of
//    readers cannot put a writer off. The readers that queued behind a writer
//    are all let in when it releases, before the next writer, so writers
//    cannot starve readers either.
//  - Holds are not tied to threads: any thread may release a hold another
//    took. (std::shared_mutex forbids exactly this.)
//  - lock_shared and unlock_shared are one atomic read-modify-write each
//    when no writer is about.
//  - Waiting comes in two kinds: a parked thread (lock_shared, lock) or a
//    continuation (LockSharedAsync, LockAsync), run by the thread whose
//    release granted the hold, outside any internal lock.
//  - Everything done under a hold happens before everything done under any
//    later conflicting hold.
// It is the caller's bug to release a hold not held. Meets the standard
// Lockable and SharedLockable requirements. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "tavrin/kit/internal/continuation.hpp"
#include "tavrin/kit/internal/sema.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // lock_shared takes a shared hold, parking while a writer waits or holds.
  void lock_shared() {
    if (readers_.fetch_add(1, std::memory_order_acq_rel) + 1 < 0) readerSem_.acquire();
  }

  // try_lock_shared takes a shared hold if no writer waits or holds.
  bool try_lock_shared() noexcept {
    int32_t r = readers_.load(std::memory_order_relaxed);
    while (r >= 0) {
      if (readers_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // unlock_shared releases one shared hold, from any thread. If it was the
  // last one a waiting writer needs, the writer is granted here (a
  // continuation writer runs on this thread).
  void unlock_shared() {
    if (readers_.fetch_sub(1, std::memory_order_acq_rel) - 1 < 0) {
      if (departing_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) writerSem_.release(1);
    }
  }

  // lock takes the exclusive hold, parking until it is granted.
  void lock() {
    writerMu_.acquire();
    if (announceWriter()) writerSem_.acquire();
  }

  // unlock releases the exclusive hold, from any thread, and lets in every
  // reader that queued behind it.
  void unlock() {
    int32_t r = readers_.fetch_add(kMaxReaders, std::memory_order_acq_rel) + kMaxReaders;
    readerSem_.release(r);
    writerMu_.release(1);
  }

  // LockSharedAsync takes a shared hold and then calls `k()`: here when the
  // hold is free now (nothing allocated), else from the writer's unlock.
  template <class K>
  void LockSharedAsync(K&& k) {
    if (readers_.fetch_add(1, std::memory_order_acq_rel) + 1 >= 0) {
      k();
      return;
    }
    auto* rec = new Record<std::decay_t<K>>(std::forward<K>(k), {this, Stage::kGranted});
    if (readerSem_.acquireAsync(rec->node)) rec->resume(rec);
  }

  // LockAsync requests the exclusive hold as a continuation and calls `k()`
  // once it is granted: here if it is free now, else on the thread whose
  // release granted it. The request queues like a parked writer (new shared
  // requests wait behind it). Allocates one small record.
  template <class K>
  void LockAsync(K&& k) {
    auto* rec = new Record<std::decay_t<K>>(std::forward<K>(k), {this, Stage::kWriterMutex});
    if (writerMu_.acquireAsync(rec->node)) rec->resume(rec);
  }

 private:
  static constexpr int32_t kMaxReaders = 1 << 30;

  // Called with writerMu_ held: turns the reader count negative so new
  // readers queue, and counts the readers still inside. Returns true if the
  // writer must wait for them (the last one releases writerSem_).
  bool announceWriter() {
    int32_t r = readers_.fetch_sub(kMaxReaders, std::memory_order_acq_rel);
    return r != 0 && departing_.fetch_add(r, std::memory_order_acq_rel) + r != 0;
  }

  enum class Stage : uint8_t { kWriterMutex, kReadersGone, kGranted };

  // A continuation request. An exclusive one goes through two waits (the
  // writer mutex, then the readers inside); a shared one only the last.
  struct LockKind : internal::WaiterKind {
    struct Extra {
      RWLock* lock;
      Stage stage;
    };
    template <class R>
    static bool proceed(R& r) {
      if (r.extra.stage == Stage::kWriterMutex) {
        r.extra.stage = Stage::kReadersGone;
        RWLock& l = *r.extra.lock;
        if (l.announceWriter() && !l.writerSem_.acquireAsync(r.node)) {
          return false;  // the last departing reader resumes us
        }
      }
      return true;
    }
  };
  template <class K>
  using Record = internal::ContinuationRecord<LockKind, K>;

  std::atomic<int32_t> readers_{0};    // readers inside, minus kMaxReaders while a writer is about
  std::atomic<int32_t> departing_{0};  // readers the announced writer still waits for
  internal::Sema writerMu_{1};         // one writer at a time
  internal::Sema writerSem_{0};        // granted to the writer by the last departing reader
  internal::Sema readerSem_{0};        // granted to queued readers by the writer's unlock
};

}  // namespace tavrin::kit
