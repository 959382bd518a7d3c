// The split store-load barrier: in many rounds a hot side (a relaxed store,
// a compiler barrier, a relaxed load, as a lane's task makes it when the
// barrier is asymmetric) races a rare side (a seq_cst store, Heavy, a
// seq_cst load); at least one of them must see the other's store every
// time. Without Heavy's barrier, the hot side's store can still sit in its
// core's store buffer when both loads run, and both see nothing.
#include "tavrin/internal/lane/barrier.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::LaneBarrier;

TEST(LaneBarrier, OneSideAlwaysSeesTheOther) {
  const bool asymmetric = LaneBarrier::Asymmetric();
  EXPECT_EQ(asymmetric, LaneBarrier::Asymmetric()) << "decided once per process";
  constexpr uint32_t kRounds = 20000;
  std::atomic<uint32_t> hot{0}, rare{0};  // each side's store: the round number
  std::atomic<uint32_t> go{0}, ready{0};  // the round both sides start
  std::atomic<uint32_t> hotSaw{0};        // what the hot side's load saw, per round
  uint32_t bothMissed = 0;
  std::thread hotSide([&] {
    for (uint32_t r = 1; r <= kRounds; ++r) {
      while (go.load(std::memory_order_acquire) != r) std::this_thread::yield();
      uint32_t seen;
      if (asymmetric) {
        hot.store(r, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        seen = rare.load(std::memory_order_relaxed);
      } else {
        hot.store(r, std::memory_order_seq_cst);
        seen = rare.load(std::memory_order_seq_cst);
      }
      hotSaw.store(seen, std::memory_order_relaxed);
      ready.store(r, std::memory_order_release);
    }
  });
  for (uint32_t r = 1; r <= kRounds; ++r) {
    go.store(r, std::memory_order_release);
    rare.store(r, std::memory_order_seq_cst);
    LaneBarrier::Heavy();
    const uint32_t seen = hot.load(std::memory_order_seq_cst);
    while (ready.load(std::memory_order_acquire) != r) std::this_thread::yield();
    if (seen != r && hotSaw.load(std::memory_order_relaxed) != r) ++bothMissed;
  }
  hotSide.join();
  EXPECT_EQ(bothMissed, 0u) << "of " << kRounds << " rounds";
}

}  // namespace
