// The perf suite's entry: Google Benchmark's usual main, after registering
// the benchmarks whose rows come from another file and the self-check's
// delivery families.
#include <benchmark/benchmark.h>

#include "baselines.hpp"
#include "selfcheck/selfcheck.hpp"
#include "testing/case.hpp"

namespace {

// The self-check's two delivery families, run here so that their figures
// read against the floors (a call through std::function) of the same run.
const tavrin::testing::Benchmark kDeliveryFamilies[] = {
    {"BenchmarkSyncDeliveryOld", tavrin::BenchmarkSyncDeliveryOld},
    {"BenchmarkSyncDeliveryNew", tavrin::BenchmarkSyncDeliveryNew},
};

}  // namespace

int main(int argc, char** argv) {
  tavrin_bench::RegisterPublishBenchmarks();
#if TAVRIN_BENCH_PROMETHEUS
  tavrin_bench::RegisterPrometheusBenchmarks();
#endif
#if TAVRIN_BENCH_ASIO
  tavrin_bench::RegisterAsioBenchmarks();
#endif
  tavrin::testing::RegisterBenchmarks(kDeliveryFamilies);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
