// WaitGroup: a counter that tasks add to and mark done; waiting returns once
// it is zero.
//
//   kit::WaitGroup wg;
//   wg.Add(2);
//   kit::Go([&] { work(); wg.Done(); });
//   kit::Go([&] { work(); wg.Done(); });
//   wg.Wait();
//
// Everything a task did before its Done happens before Wait returns (or
// WaitAsync's continuation runs). Driving the counter below zero is the
// caller's bug and ends the process with a message. Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "tavrin/kit/internal/continuation.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit {

namespace internal {

// A WaitAsync continuation waiting for zero.
template <class K>
using WaitGroupRecord = ContinuationRecord<WaiterKind, K>;

}  // namespace internal

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Add adds `delta` (may be negative) to the counter; at zero every waiter
  // is released.
  void Add(int64_t delta) {
    internal::ResumeList rs;
    mu_.lock();
    count_ += delta;
    if (count_ < 0) {
      std::fputs("tavrin: WaitGroup counter below zero\n", stderr);
      std::abort();
    }
    if (count_ == 0) {
      while (internal::Node* n = q_.pop()) rs.add(n->waiter);
    }
    mu_.unlock();
    rs.run();
  }

  // Done subtracts one.
  void Done() { Add(-1); }

  // Wait parks the calling thread until the counter is zero.
  void Wait() {
    mu_.lock();
    if (count_ == 0) {
      mu_.unlock();
      return;
    }
    internal::ThreadWaiter w;
    internal::Node n;
    n.waiter = &w;
    q_.push(&n);
    mu_.unlock();
    w.wait();
  }

  // WaitAsync calls `k()` once the counter is zero: here if it is zero now,
  // else on the thread whose Done brought it to zero. Allocates one record
  // when it has to wait.
  template <class K>
  void WaitAsync(K&& k) {
    mu_.lock();
    if (count_ == 0) {
      mu_.unlock();
      k();
      return;
    }
    auto* rec = new internal::WaitGroupRecord<std::decay_t<K>>(std::forward<K>(k));
    q_.push(&rec->node);
    mu_.unlock();
  }

 private:
  internal::ParkingMutex mu_;
  int64_t count_ = 0;
  internal::NodeQueue q_;
};

}  // namespace tavrin::kit
