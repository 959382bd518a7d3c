// OwnCounter: a counter that one writer at a time writes and any thread
// reads. Not API.
//
//   OwnCounter published;            // in the writer's own line
//   published.Add();                 // only its writer
//   uint64_t n = published.Load();   // any thread
//
// Contract. Add is a plain load and store (no read-modify-write, no lock
// prefix): as cheap as a plain increment, and correct only because writes
// never overlap: one thread writes, or writers take turns under a lock (a
// SyncTopic's). Load may run on any thread at any time.
//
// Memory ordering. Add stores with release and Load loads with acquire:
// whatever the writer did before an Add is visible to a reader that sees
// that Add. The topics rely on it for their snapshots: a publisher counts
// a message before it commits it, so a delivery loop that took the message
// has also seen it counted, and a snapshot that reads what the loop took
// before what publishers counted never finds more taken than published.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::internal {

class OwnCounter {
 public:
  // Add adds `n`. Only the writer (one at a time).
  void Add(uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  // Load returns the count. Thread-safe.
  uint64_t Load() const noexcept { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> v_{0};
};

}  // namespace tavrin::internal
