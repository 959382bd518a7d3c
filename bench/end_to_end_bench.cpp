// End to end: `range(0)` publisher threads (1, 2, 4, 10, 16), 10 subscribers
// that count deliveries. One iteration lets each publisher publish
// kPerPublisher messages and ends once every one of them has reached every
// subscriber, so the time per iteration (real time) divided by its
// publishers * kPerPublisher messages is the cost of one message from
// Publish to its last delivery. Reported as items_per_second (items =
// published messages).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

constexpr int kSubscribers = 10;
constexpr int64_t kPerPublisher = 1000;

// The deliveries so far, and the count that ends the current iteration.
// Every topic here calls its subscribers one at a time (the asynchronous
// ones on their single delivery task or consumer, the synchronous ones under
// their mutex), so the subscribers need no atomic increment: a load and a
// store do. The delivery that reaches the target releases it through
// `reached`, a word of its own that the benchmark thread waits on: the
// waiter must not read `delivered`, which changes on every delivery, or its
// wait would return at each change and turn into a poll of the line that the
// consumer writes ten times per message, taking a core and that line from
// the very thread being measured.
struct Tally {
  alignas(64) std::atomic<int64_t> delivered{0};
  alignas(64) std::atomic<int64_t> target{0};
  alignas(64) std::atomic<int64_t> reached{0};

  Sub subscriber() {
    return [this](int64_t) {
      int64_t n = delivered.load(std::memory_order_relaxed) + 1;
      delivered.store(n, std::memory_order_relaxed);
      if (n == target.load(std::memory_order_relaxed)) {
        reached.store(n, std::memory_order_release);
        reached.notify_all();
      }
      return true;
    };
  }

  void awaitTarget() {
    const int64_t want = target.load(std::memory_order_relaxed);
    for (int64_t v = reached.load(std::memory_order_acquire); v < want;
         v = reached.load(std::memory_order_acquire)) {
      reached.wait(v, std::memory_order_acquire);
    }
  }
};

// Runs the iterations: `publish(msg)` is called from `range(0)` threads,
// which live for the whole run and start each iteration together.
template <class Publish>
void drive(benchmark::State& state, Tally& tally, Publish publish) {
  const int kPublishers = static_cast<int>(state.range(0));
  const int64_t kMessages = kPublishers * kPerPublisher;
  const int64_t kDeliveries = kMessages * kSubscribers;
  std::barrier start(kPublishers + 1);
  bool stop = false;  // written before the barrier that the publishers pass
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        for (int64_t k = 0; k < kPerPublisher; ++k) publish(p * kPerPublisher + k);
      }
    });
  }

  for (auto _ : state) {
    tally.target.store(tally.delivered.load(std::memory_order_relaxed) + kDeliveries,
                       std::memory_order_relaxed);
    start.arrive_and_wait();
    tally.awaitTarget();
  }

  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : publishers) t.join();

  if (tally.delivered.load() != static_cast<int64_t>(state.iterations()) * kDeliveries) {
    state.SkipWithError("deliveries counted differ from messages times subscribers");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}

// The publisher counts of every end-to-end benchmark.
void publisherCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("publishers")->UseRealTime();
  for (int n : {1, 2, 4, 10, 16}) b->Arg(n);
}

void EndToEnd_AsyncTopic(benchmark::State& state) {
  Tally tally;
  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto ready = Channel<Empty>::Make(1);
  auto closed = Channel<Empty>::Make(1);
  auto topic =
      tavrin::NewAsyncTopic<int64_t>(ctx, tavrin::WithOnSubscribe([ready](int64_t n) {
                                       if (n == kSubscribers) (void)ready.Send({});
                                     }),
                                     tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  for (int s = 0; s < kSubscribers; ++s) (void)topic->Subscribe(tally.subscriber());
  (void)ready.Recv();

  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });

  cancel();
  (void)closed.Recv();
}
BENCHMARK(EndToEnd_AsyncTopic)->Apply(publisherCounts);

// An alternative: Subscribe, Publish and, for the asynchronous ones, Close.
template <class Topic>
void EndToEnd_Peer(benchmark::State& state) {
  Tally tally;
  Topic topic;
  for (int s = 0; s < kSubscribers; ++s) topic.Subscribe(tally.subscriber());

  drive(state, tally, [&topic](int64_t msg) { topic.Publish(msg); });

  if constexpr (requires { topic.Close(); }) topic.Close();
}
BENCHMARK(EndToEnd_Peer<MutexDequeTopic>)->Name("EndToEnd_MutexDequeTopic")->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<LockFreeQueueTopic>)
    ->Name("EndToEnd_LockFreeQueueTopic")
    ->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<BatchSwapTopic>)->Name("EndToEnd_BatchSwapTopic")->Apply(publisherCounts);

void EndToEnd_SyncTopic(benchmark::State& state) {
  Tally tally;
  auto topic = tavrin::NewSyncTopic<int64_t>();
  for (int s = 0; s < kSubscribers; ++s) (void)topic->Subscribe(tally.subscriber());

  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });
}
BENCHMARK(EndToEnd_SyncTopic)->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<CopyingTopic>)->Name("EndToEnd_CopyingTopic")->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<InPlaceFilterTopic>)
    ->Name("EndToEnd_InPlaceFilterTopic")
    ->Apply(publisherCounts);

}  // namespace
}  // namespace tavrin_bench
