// A whole AsyncTopic life per iteration: create it, subscribe once (and wait
// for onSubscribe), publish once (and wait for the delivery), cancel its
// context and wait for onClose. Its floor is Floor_ThreadCreateJoin: the
// cost of the one thread an obvious topic would start and join.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

void Lifecycle_AsyncTopic(benchmark::State& state) {
  // The signals outlive every topic: each iteration sends and receives one
  // value on each.
  auto subscribed = Channel<Empty>::Make(1);
  auto delivered = Channel<Empty>::Make(1);
  auto closed = Channel<Empty>::Make(1);
  int64_t lives = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    auto topic = tavrin::NewAsyncTopic<int64_t>(
        ctx, tavrin::WithOnSubscribe([subscribed](int64_t) { (void)subscribed.Send({}); }),
        tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
    (void)topic->Subscribe([delivered](int64_t msg) {
      if (msg == 1) (void)delivered.Send({});
      return true;
    });
    (void)subscribed.Recv();
    (void)topic->Publish(1);
    (void)delivered.Recv();
    cancel();
    if (closed.Recv()) ++lives;
  }
  if (lives != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a topic did not close");
  }
}
BENCHMARK(Lifecycle_AsyncTopic)->UseRealTime();

}  // namespace
}  // namespace tavrin_bench
