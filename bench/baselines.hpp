// The perf suite's shared pieces: the two obvious alternatives tavrin is
// measured against, the subscriber rows every publish benchmark uses, and the
// process probes (resident size, heap in use, thread count) of the memory
// benchmarks.
//
//  - MutexDequeTopic: the obvious asynchronous topic. A std::mutex guards a
//    std::deque<int64_t> and a std::condition_variable wakes one consumer
//    thread that pops one message at a time and calls the subscribers outside
//    the lock. Publish = lock, push_back, unlock, notify_one.
//  - CopyingTopic: the obvious synchronous topic. A std::mutex guards a
//    std::vector of std::function subscribers; Publish calls each under the
//    mutex and copies the keepers into a new vector.
// Both keep tavrin's subscriber semantics: a subscriber returning false gets
// nothing after that call; survivors keep their order.
#pragma once

#include <benchmark/benchmark.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/wrappers.hpp"

namespace tavrin_bench {

using Sub = std::function<bool(int64_t)>;

// Slow ignores its message, counts to 1,000 (work the optimiser must keep)
// and stays subscribed: the same body as the self-check's Slow. One instance
// (noipa: no clone, no inlining) serves the subscribers and the direct-call
// floor alike. Its counting loop is a few bytes long and runs about twice as
// slow when it straddles a 64-byte fetch block, so the function is aligned
// to keep the loop inside one.
[[gnu::noipa, gnu::aligned(64)]] inline bool Slow(int64_t) {
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(i);
  return true;
}

// One row of the publish tables: `count` subscriptions of `make()`.
struct Row {
  std::string name;
  int64_t count;
  Sub (*make)();
  // Iterations of the asynchronous rows: every accepted message is delivered
  // after the timer stops, so the untimed drain grows with iterations times
  // the cost of one delivery. Chosen so that the drain stays under a second
  // here while the timed part lasts long enough (a few milliseconds at least)
  // to be measured.
  int64_t asyncIterations;
};

inline Sub makeNoOp() { return tavrin::NoOp<int64_t>(); }
inline Sub makeSlow() { return Slow; }

// The six rows of the publish families, with the self-check's names.
inline const std::vector<Row>& publishRows() {
  static const std::vector<Row> rows = {
      {"10 NoOp Subscribers", 10, makeNoOp, 1000000},
      {"100 NoOp Subscribers", 100, makeNoOp, 1000000},
      {"1K NoOp Subscribers", 1000, makeNoOp, 200000},
      {"10K NoOp Subscribers", 10000, makeNoOp, 40000},
      {"10 Slow Subscribers", 10, makeSlow, 100000},
      {"20 Slow Subscribers", 20, makeSlow, 50000},
  };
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
