// The perf suite's shared pieces: the two obvious alternatives tavrin is
// measured against, the subscriber rows every publish benchmark uses, and the
// process probes (resident size, heap in use, thread count) of the memory
// benchmarks.
//
//  - MutexDequeTopic: the obvious asynchronous topic. A std::mutex guards a
//    std::deque<int64_t> and a std::condition_variable wakes one consumer
//    thread that pops one message at a time and calls the subscribers outside
//    the lock. Publish = lock, push_back, unlock, notify_one.
//  - LockFreeQueueTopic: a lock-free multi-producer queue
//    (moodycamel::BlockingConcurrentQueue, Debian's libconcurrentqueue-dev)
//    drained in bulk by one consumer thread. Publish = one enqueue.
//  - BatchSwapTopic: a std::mutex guards a std::vector<int64_t>; the
//    consumer thread swaps the whole vector out and delivers it outside the
//    lock. Publish = lock, push_back, unlock, and a notify only when the
//    consumer sleeps.
//  - CopyingTopic: the obvious synchronous topic. A std::mutex guards a
//    std::vector of std::function subscribers; Publish calls each under the
//    mutex and copies the keepers into a new vector.
//  - InPlaceFilterTopic: the same, filtering the vector in place
//    (std::erase_if) instead of copying it.
// All keep tavrin's subscriber semantics: a subscriber returning false gets
// nothing after that call; survivors keep their order. The asynchronous ones
// pick new subscribers up before the next message they deliver, so every
// message published after Subscribe returned reaches the new subscriber.
#pragma once

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "selfcheck/bench_data.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin_bench {

// Every topic here, tavrin's and the alternatives, stores and calls the same
// callable type: a subscriber handed to tavrin as another std::function type
// would be wrapped in a second one, an extra indirect call per delivery.
using Sub = tavrin::Subscriber<int64_t>;

using tavrin::Slow;

// One publish row: the self-check's row (name, count, subscriber) and the
// iteration count of its asynchronous benchmarks. Every accepted message is
// delivered after the timer stops, so the untimed drain grows with
// iterations times the cost of one delivery; the counts keep that drain
// under a second here while the timed part lasts long enough (a few
// milliseconds at least) to be measured.
struct Row {
  const tavrin::benchSubscriberSetup& setup;
  int64_t asyncIterations;
};

// Registers the publish families (publish_bench.cpp).
void RegisterPublishBenchmarks();

// Registers the publish rows with the prometheus component attached
// (prometheus_bench.cpp, built in where the component is).
void RegisterPrometheusBenchmarks();

// Registers the asio component's rows (asio_bench.cpp, built in where the
// component is).
void RegisterAsioBenchmarks();

// The six rows of the publish families, in the self-check's order.
inline const std::vector<Row>& publishRows() {
  static const std::vector<Row> rows = [] {
    const int64_t iterations[] = {1000000, 1000000, 200000, 40000, 100000, 50000};
    std::vector<Row> out;
    for (std::size_t i = 0; i < tavrin::publishCases.size(); ++i) {
      out.push_back(Row{tavrin::publishCases[i], iterations[i]});
    }
    return out;
  }();
  return rows;
}

// ---------------------------------------------------------------------------
// The obvious asynchronous alternative.
// ---------------------------------------------------------------------------
class MutexDequeTopic {
 public:
  MutexDequeTopic() : consumer_([this] { consume(); }) {}
  MutexDequeTopic(const MutexDequeTopic&) = delete;
  MutexDequeTopic& operator=(const MutexDequeTopic&) = delete;
  ~MutexDequeTopic() { Close(); }

  // Subscribe registers `fn`; every message published after it returns
  // reaches it (the consumer picks new subscribers up with the next message).
  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(fn));
  }

  void Publish(int64_t msg) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(msg);
    }
    cv_.notify_one();
  }

  // Close delivers everything published so far, then stops the consumer.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  void consume() {
    std::vector<Sub> subscribers;  // the consumer's own: called outside the lock
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;  // closed and drained
      int64_t msg = queue_.front();
      queue_.pop_front();
      for (Sub& s : incoming_) subscribers.push_back(std::move(s));
      incoming_.clear();
      lock.unlock();
      // Calls each exactly once, in order; drops the leavers, order kept.
      std::erase_if(subscribers, [msg](Sub& s) { return !s(msg); });
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;
  std::vector<Sub> incoming_;
  bool closed_ = false;
  std::thread consumer_;  // last: starts once everything above exists
};

// ---------------------------------------------------------------------------
// A lock-free queue drained in bulk.
// ---------------------------------------------------------------------------
class LockFreeQueueTopic {
 public:
  LockFreeQueueTopic() : consumer_([this] { consume(); }) {}
  LockFreeQueueTopic(const LockFreeQueueTopic&) = delete;
  LockFreeQueueTopic& operator=(const LockFreeQueueTopic&) = delete;
  ~LockFreeQueueTopic() { Close(); }

  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(fn));
    hasIncoming_.store(true, std::memory_order_release);
  }

  // Never publish kStop: it is the close's marker.
  void Publish(int64_t msg) { queue_.enqueue(msg); }

  // Close delivers everything published so far, then stops the consumer.
  void Close() {
    if (!closing_.exchange(true)) queue_.enqueue(kStop);
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  static constexpr int64_t kStop = std::numeric_limits<int64_t>::min();
  static constexpr std::size_t kBatch = 256;

  void consume() {
    std::vector<Sub> subscribers;
    int64_t batch[kBatch];
    bool stopping = false;
    for (;;) {
      // The queue is per-producer inside, so the marker may come before
      // values of other producers that were published before Close: once it
      // is seen, drain without waiting until the queue is empty.
      std::size_t n = stopping ? queue_.try_dequeue_bulk(batch, kBatch)
                               : queue_.wait_dequeue_bulk(batch, kBatch);
      if (stopping && n == 0) return;
      if (hasIncoming_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        for (Sub& s : incoming_) subscribers.push_back(std::move(s));
        incoming_.clear();
        hasIncoming_.store(false, std::memory_order_relaxed);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const int64_t msg = batch[i];
        if (msg == kStop) {
          stopping = true;
          continue;
        }
        std::erase_if(subscribers, [msg](Sub& s) { return !s(msg); });
      }
    }
  }

  moodycamel::BlockingConcurrentQueue<int64_t> queue_;
  std::mutex mu_;
  std::vector<Sub> incoming_;
  std::atomic<bool> hasIncoming_{false};
  std::atomic<bool> closing_{false};
  std::thread consumer_;  // last: starts once everything above exists
};

// ---------------------------------------------------------------------------
// A mutex and a vector swapped whole by the consumer.
// ---------------------------------------------------------------------------
class BatchSwapTopic {
 public:
  BatchSwapTopic() : consumer_([this] { consume(); }) {}
  BatchSwapTopic(const BatchSwapTopic&) = delete;
  BatchSwapTopic& operator=(const BatchSwapTopic&) = delete;
  ~BatchSwapTopic() { Close(); }

  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(fn));
  }

  void Publish(int64_t msg) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(msg);
      wake = sleeping_;
      sleeping_ = false;
    }
    if (wake) cv_.notify_one();
  }

  // Close delivers everything published so far, then stops the consumer.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  void consume() {
    std::vector<Sub> subscribers;
    std::vector<int64_t> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      while (pending_.empty() && !closed_) {
        sleeping_ = true;
        cv_.wait(lock);
      }
      sleeping_ = false;
      if (pending_.empty()) return;  // closed and drained
      batch.swap(pending_);          // the emptied batch's storage goes back to the publishers
      for (Sub& s : incoming_) subscribers.push_back(std::move(s));
      incoming_.clear();
      lock.unlock();
      for (int64_t msg : batch) {
        std::erase_if(subscribers, [msg](Sub& s) { return !s(msg); });
      }
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> pending_;
  std::vector<Sub> incoming_;
  bool sleeping_ = false;
  bool closed_ = false;
  std::thread consumer_;  // last: starts once everything above exists
};

// ---------------------------------------------------------------------------
// The obvious synchronous alternative.
// ---------------------------------------------------------------------------
class CopyingTopic {
 public:
  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(fn));
  }

  void Publish(int64_t msg) {
    std::lock_guard lock(mu_);
    std::vector<Sub> keepers;
    keepers.reserve(subscribers_.size());
    for (const Sub& s : subscribers_) {
      if (s(msg)) keepers.push_back(s);
    }
    subscribers_ = std::move(keepers);
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Sub> subscribers_;
};

// The synchronous alternative that filters in place: no copy per Publish.
class InPlaceFilterTopic {
 public:
  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(fn));
  }

  void Publish(int64_t msg) {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [msg](const Sub& s) { return !s(msg); });
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Sub> subscribers_;
};

// ---------------------------------------------------------------------------
// Process probes for the memory benchmarks.
// ---------------------------------------------------------------------------

// Resident set size in bytes (/proc/self/statm, second field), or -1.
inline int64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (n != 2) return -1;
  return static_cast<int64_t>(resident) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// Bytes the allocator has handed out and not got back.
inline int64_t heapInUseBytes() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks) + static_cast<int64_t>(mi.hblkhd);
}

// The process's thread count (/proc/self/status "Threads:"), or -1.
inline int64_t threadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t threads = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) {
      threads = std::strtoll(line + 8, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return threads;
}

// A snapshot of the resident size and the heap in use. Freed memory is given
// back to the system first, so that the resident size of what follows is not
// hidden by pages that earlier benchmarks left behind.
struct MemorySnapshot {
  int64_t rss;
  int64_t heap;
  static MemorySnapshot Take(bool trim) {
    if (trim) malloc_trim(0);
    return {residentBytes(), heapInUseBytes()};
  }
};

}  // namespace tavrin_bench
