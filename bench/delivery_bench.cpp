// The two delivery passes on full lists. The self-check's delivery families
// keep the list between iterations, so after the second iteration they time
// an empty list. Here every iteration starts, untimed, from a fresh copy of
// the full list; only `subscribers = pass(msg, subscribers)` is timed
// (manual time), as the library uses it. Two patterns:
//  - "all leave" / "all stay": the families' subscribers (stay exactly on
//    multiples of 4) with message 1, which every one of them leaves on, and
//    message 0, which every one of them stays on;
//  - "1 in k leave": what the families' row names describe, one subscriber in
//    k leaves on each message, the others stay.
// Each iteration checks the size of the result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "tavrin/delivery.hpp"

namespace tavrin_bench {
namespace {

using List = std::vector<tavrin::Subscriber<int64_t>>;
using Pass = List (*)(int64_t, List&);

struct Case {
  std::string name;
  List full;
  int64_t msg;
  std::size_t survivors;
};

void runPass(benchmark::State& state, Pass pass, const Case& c) {
  for (auto _ : state) {
    List subscribers = c.full;
    auto t0 = std::chrono::steady_clock::now();
    subscribers = pass(c.msg, subscribers);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (subscribers.size() != c.survivors) {
      state.SkipWithError("the pass kept a wrong number of subscribers");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.full.size()));
}

std::vector<Case> makeCases() {
  std::vector<Case> cases;
  for (int64_t n : {1000, 10000}) {
    List families;  // the families' subscriber: stays exactly on multiples of 4
    for (int64_t i = 0; i < n; ++i) families.push_back([](int64_t msg) { return msg % 4 == 0; });
    cases.push_back({std::to_string(n) + " Subscribers all leave", families, 1, 0});
    cases.push_back(
        {std::to_string(n) + " Subscribers all stay", families, 0, static_cast<std::size_t>(n)});
  }
  for (int64_t n : {1000, 10000}) {
    for (int64_t k : {4, 8, 16, 32}) {
      List oneInK;
      for (int64_t j = 0; j < n; ++j) {
        oneInK.push_back([leave = j % k == k - 1](int64_t) { return !leave; });
      }
      cases.push_back({std::to_string(n) + " Subscribers 1 in " + std::to_string(k) + " leave",
                       std::move(oneInK), 0, static_cast<std::size_t>(n - n / k)});
    }
  }
  return cases;
}

[[maybe_unused]] const bool registered = [] {
  static const std::vector<Case> cases = makeCases();
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(("DeliveryOld_FullList/" + c.name).c_str(), runPass,
                                 &tavrin::internal::sequentialDeliveryOld<int64_t>, c)
        ->UseManualTime()
        ->MinTime(0.1);
    benchmark::RegisterBenchmark(("DeliveryNew_FullList/" + c.name).c_str(), runPass,
                                 &tavrin::internal::sequentialDeliveryNew<int64_t>, c)
        ->UseManualTime()
        ->MinTime(0.1);
  }
  return true;
}();

}  // namespace
}  // namespace tavrin_bench
