// Rows shared by the benchmark families.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "selfcheck/bench_data.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

// Aligned so that its few-byte counting loop never straddles a 64-byte fetch
// block, which would make it run about twice as slow depending on where the
// linker happened to put it.
[[gnu::aligned(64)]] bool Slow(int64_t) {
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(i);
  return true;
}

namespace {

// A subscriber that stays exactly for multiples of `k` (0, ±k, ±2k, ...).
Subscriber<int64_t> stayOnMultiplesOf(int64_t k) {
  return [k](int64_t msg) { return msg % k == 0; };
}

}  // namespace

const std::vector<benchSubscriberSetup> publishCases = {
    {"10 NoOp Subscribers", 10, NoOp<int64_t>()},
    {"100 NoOp Subscribers", 100, NoOp<int64_t>()},
    {"1K NoOp Subscribers", 1000, NoOp<int64_t>()},
    {"10K NoOp Subscribers", 10000, NoOp<int64_t>()},
    {"10 Slow Subscribers", 10, Slow},
    {"20 Slow Subscribers", 20, Slow},
};

const std::vector<benchSubscriberSetup> deliveryCases = {
    {"1000 Subscribers 1 in 4 unsubscribe", 1000, stayOnMultiplesOf(4)},
    {"1000 Subscribers 1 in 8 unsubscribe", 1000, stayOnMultiplesOf(8)},
    {"1000 Subscribers 1 in 16 unsubscribe", 1000, stayOnMultiplesOf(16)},
    {"10000 Subscribers 1 in 8 unsubscribe", 10000, stayOnMultiplesOf(8)},
    {"10000 Subscribers 1 in 16 unsubscribe", 10000, stayOnMultiplesOf(16)},
    {"10000 Subscribers 1 in 32 unsubscribe", 10000, stayOnMultiplesOf(32)},
};

}  // namespace tavrin
