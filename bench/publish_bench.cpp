// Publishing, over the six rows of the self-check's publish families, on
// tavrin's two topics and on the alternatives of baselines.hpp, timed alike:
//  - asynchronous topics (AsyncTopic, MutexDequeTopic, LockFreeQueueTopic,
//    BatchSwapTopic): only the Publish calls are timed; then, untimed, the
//    topic delivers everything and closes. Each row runs a fixed number of
//    iterations so the drain stays short.
//  - synchronous topics (SyncTopic, CopyingTopic, InPlaceFilterTopic):
//    Publish delivers, so the delivery is timed too.
// tavrin's families are re-measured here with the self-check's method, so
// every ratio comes from one process run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

void AsyncTopicPublish(benchmark::State& state, const Row& row) {
  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto ready = Channel<Empty>::Make(1);
  auto closed = Channel<Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithOnSubscribe([ready, want = row.setup.Count](int64_t n) {
        if (n == want) (void)ready.Send({});
      }),
      tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  for (int64_t i = 0; i < row.setup.Count; ++i) {
    if (topic->Subscribe(row.setup.Subscriber)) {
      state.SkipWithError("AsyncTopic refused a subscription");
      cancel();
      return;
    }
  }
  (void)ready.Recv();

  int64_t msg = 0;
  for (auto _ : state) (void)topic->Publish(msg++);

  // Untimed: the topic delivers everything it accepted, then closes.
  cancel();
  if (!closed.Recv()) state.SkipWithError("AsyncTopic never called onClose");
}

// An asynchronous alternative: Subscribe, Publish and Close.
template <class Topic>
void AsyncPeerPublish(benchmark::State& state, const Row& row) {
  Topic topic;
  for (int64_t i = 0; i < row.setup.Count; ++i) topic.Subscribe(row.setup.Subscriber);

  int64_t msg = 0;
  for (auto _ : state) topic.Publish(msg++);

  topic.Close();  // untimed: delivers everything, then joins the consumer
}

void SyncTopicPublish(benchmark::State& state, const Row& row) {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  for (int64_t i = 0; i < row.setup.Count; ++i) (void)topic->Subscribe(row.setup.Subscriber);

  int64_t msg = 0;
  for (auto _ : state) (void)topic->Publish(msg++);
}

// A synchronous alternative: Subscribe, Publish and Size.
template <class Topic>
void SyncPeerPublish(benchmark::State& state, const Row& row) {
  Topic topic;
  for (int64_t i = 0; i < row.setup.Count; ++i) topic.Subscribe(row.setup.Subscriber);

  int64_t msg = 0;
  for (auto _ : state) topic.Publish(msg++);
  if (topic.Size() != static_cast<std::size_t>(row.setup.Count)) {
    state.SkipWithError("the alternative lost subscribers that stay");
  }
}

}  // namespace

// Called from main: the rows are globals of another file, so they are not
// ready during static initialisation here.
void RegisterPublishBenchmarks() {
  for (const Row& row : publishRows()) {
    benchmark::RegisterBenchmark(("AsyncTopic_Publish/" + row.setup.Name).c_str(),
                                 AsyncTopicPublish, row)
        ->Iterations(row.asyncIterations);
    benchmark::RegisterBenchmark(("MutexDequeTopic_Publish/" + row.setup.Name).c_str(),
                                 AsyncPeerPublish<MutexDequeTopic>, row)
        ->Iterations(row.asyncIterations);
    benchmark::RegisterBenchmark(("LockFreeQueueTopic_Publish/" + row.setup.Name).c_str(),
                                 AsyncPeerPublish<LockFreeQueueTopic>, row)
        ->Iterations(row.asyncIterations);
    benchmark::RegisterBenchmark(("BatchSwapTopic_Publish/" + row.setup.Name).c_str(),
                                 AsyncPeerPublish<BatchSwapTopic>, row)
        ->Iterations(row.asyncIterations);
    benchmark::RegisterBenchmark(("SyncTopic_Publish/" + row.setup.Name).c_str(), SyncTopicPublish,
                                 row);
    benchmark::RegisterBenchmark(("CopyingTopic_Publish/" + row.setup.Name).c_str(),
                                 SyncPeerPublish<CopyingTopic>, row);
    benchmark::RegisterBenchmark(("InPlaceFilterTopic_Publish/" + row.setup.Name).c_str(),
                                 SyncPeerPublish<InPlaceFilterTopic>, row);
  }
}

}  // namespace tavrin_bench
