// The perf suite's entry: Google Benchmark's usual main, after registering
// the benchmarks whose rows come from another file.
#include <benchmark/benchmark.h>

#include "baselines.hpp"

int main(int argc, char** argv) {
  tavrin_bench::RegisterPublishBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
