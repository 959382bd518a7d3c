// Floors: what the primitives every topic is built from cost on this machine,
// measured in the same run as the topics, so each topic figure reads as a
// multiple of them.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <thread>

#include "baselines.hpp"

namespace tavrin_bench {
namespace {

// An uncontended shared lock and unlock.
void Floor_SharedMutexLockUnlockShared(benchmark::State& state) {
  std::shared_mutex mu;
  for (auto _ : state) {
    mu.lock_shared();
    mu.unlock_shared();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Floor_SharedMutexLockUnlockShared);

// One 64-byte allocation and its release.
void Floor_New64Delete(benchmark::State& state) {
  for (auto _ : state) {
    auto* p = new std::array<char, 64>;
    benchmark::DoNotOptimize(p);
    delete p;
  }
}
BENCHMARK(Floor_New64Delete);

// One call through std::function (the callable cannot be seen through).
void Floor_StdFunctionCall(benchmark::State& state) {
  std::function<bool(int64_t)> f = tavrin::NoOp<int64_t>();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(f(i++));
  }
}
BENCHMARK(Floor_StdFunctionCall);

// Creating a thread and joining it.
void Floor_ThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(Floor_ThreadCreateJoin)->UseRealTime();

// `range(0)` direct calls of Slow: the floor of the Slow publish rows.
void Floor_SlowDirectCalls(benchmark::State& state) {
  const int64_t n = state.range(0);
  int64_t msg = 0;
  for (auto _ : state) {
    for (int64_t j = 0; j < n; ++j) benchmark::DoNotOptimize(Slow(msg));
    ++msg;
  }
}
BENCHMARK(Floor_SlowDirectCalls)->Arg(10)->Arg(20);

}  // namespace
}  // namespace tavrin_bench
