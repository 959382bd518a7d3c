// Sema: a counting semaphore whose waiters are parked threads or
// continuations, served first-in first-out. Not API.
#pragma once

#include <cstdint>
#include <mutex>

#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit::internal {

class Sema {
 public:
  explicit Sema(int32_t count = 0) noexcept : count_(count) {}

  // acquire takes one unit, parking the thread until one is there.
  void acquire() {
    mu_.lock();
    if (count_ > 0) {
      --count_;
      mu_.unlock();
      return;
    }
    ThreadWaiter w;
    Node n;
    n.waiter = &w;
    q_.push(&n);
    mu_.unlock();
    w.wait();
  }

  // acquireAsync takes one unit if one is there (returns true) or queues `n`,
  // whose waiter is resumed once a unit has been granted to it (returns
  // false). The resumption runs on the releasing thread, outside the lock.
  bool acquireAsync(Node& n) noexcept {
    std::lock_guard lock(mu_);
    if (count_ > 0) {
      --count_;
      return true;
    }
    q_.push(&n);
    return false;
  }

  // release grants `k` units: to waiters first, in order, the rest to the
  // count.
  void release(int32_t k) {
    ResumeList rs;
    mu_.lock();
    for (; k > 0; --k) {
      Node* n = q_.pop();
      if (!n) break;
      rs.add(n->waiter);
    }
    count_ += k;
    mu_.unlock();
    rs.run();
  }

 private:
  ParkingMutex mu_;
  int32_t count_;
  NodeQueue q_;
};

}  // namespace tavrin::kit::internal
