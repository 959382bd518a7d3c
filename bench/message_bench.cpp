// What a big message costs: one 64 MiB message published to 8 subscribers
// that take it by const reference, through an AsyncTopic of the message
// itself and through one of std::shared_ptr<const> to it (what users wrote
// to avoid a copy per subscriber). The message is a std::vector, so moving
// it in is a pointer's move: the rows show what the topic adds per
// subscriber, which should be nothing. Each iteration makes the message
// (untimed: a fixed count of iterations, since making 64 MiB dwarfs the
// timed part), publishes it, and waits until all 8 have read it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin_bench {
namespace {

constexpr int kSubscribers = 8;
constexpr std::size_t kBytes = std::size_t{64} << 20;
using Payload = std::vector<unsigned char>;

const Payload& Read(const Payload& p) { return p; }
const Payload& Read(const std::shared_ptr<const Payload>& p) { return *p; }

template <class M, class Make>
void BigMessage(benchmark::State& state, Make make) {
  auto topic = tavrin::NewAsyncTopic<M>(tavrin::kit::Background());
  std::atomic<int64_t> reads{0};
  for (int i = 0; i < kSubscribers; ++i) {
    if (topic->Subscribe([&reads](const M& m) {
          benchmark::DoNotOptimize(Read(m)[kBytes - 1]);
          reads.fetch_add(1, std::memory_order_release);
          return true;
        })) {
      state.SkipWithError("subscribe refused");
      return;
    }
  }
  int64_t want = 0;
  for (auto _ : state) {
    state.PauseTiming();
    M msg = make();
    state.ResumeTiming();
    if (topic->Publish(std::move(msg))) state.SkipWithError("publish refused");
    want += kSubscribers;
    while (reads.load(std::memory_order_acquire) < want) std::this_thread::yield();
  }
  topic->Close();
  (void)topic->WaitDrained(tavrin::kit::Background());
}

void BigMessage_AsyncTopic(benchmark::State& state) {
  BigMessage<Payload>(state, [] { return Payload(kBytes, 1); });
}
void BigMessage_SharedPtrTopic(benchmark::State& state) {
  BigMessage<std::shared_ptr<const Payload>>(
      state, [] { return std::make_shared<const Payload>(kBytes, 1); });
}

BENCHMARK(BigMessage_AsyncTopic)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(30);
BENCHMARK(BigMessage_SharedPtrTopic)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(30);

}  // namespace
}  // namespace tavrin_bench
