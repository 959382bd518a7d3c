// Memory, as counters (the times of these benchmarks mean nothing):
//  - bytes per pending publish: a million publishes behind a subscriber that
//    blocks until released, for AsyncTopic and, for scale, the asynchronous
//    alternatives;
//  - bytes per idle topic and the thread count with 100,000 live AsyncTopics
//    on kit::Background();
//  - bytes per 30 s deadline context: 100,000 of them alive, and what each
//    still keeps after it was cancelled and its handles dropped (the target
//    is nothing: a cancelled context gives its memory back at once);
//  - one million idle AsyncTopics on one cancellable context: bytes each, and
//    the time from one cancel until every topic has called onClose (a time,
//    but of one whole run of a million closes, reported as a counter).
// Each figure is the growth of the resident size (/proc/self/statm) and,
// since that moves in pages and can reuse pages freed earlier, of the heap in
// use (mallinfo2: uordblks + hblkhd), divided by the count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

constexpr int64_t kPending = 1000000;
constexpr int64_t kIdleTopics = 100000;
constexpr int64_t kContexts = 100000;

void reportPerItem(benchmark::State& state, const MemorySnapshot& before,
                   const MemorySnapshot& after, int64_t items, const char* what) {
  state.counters[std::string("rss_bytes_per_") + what] =
      static_cast<double>(after.rss - before.rss) / static_cast<double>(items);
  state.counters[std::string("heap_bytes_per_") + what] =
      static_cast<double>(after.heap - before.heap) / static_cast<double>(items);
}

void Memory_PendingPublish_AsyncTopic(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    auto ready = Channel<Empty>::Make(1);
    auto closed = Channel<Empty>::Make(1);
    auto release = Channel<Empty>::Make(0);  // closed to release the subscriber
    auto topic = tavrin::NewAsyncTopic<int64_t>(
        ctx, tavrin::WithOnSubscribe([ready](int64_t) { (void)ready.Send({}); }),
        tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
    int64_t delivered = 0;  // written on the delivery task, read after onClose
    (void)topic->Subscribe([release, &delivered](int64_t) {
      (void)release.Recv();
      ++delivered;
      return true;
    });
    (void)ready.Recv();

    MemorySnapshot before = MemorySnapshot::Take(true);
    for (int64_t i = 0; i < kPending; ++i) (void)topic->Publish(i);
    MemorySnapshot after = MemorySnapshot::Take(false);

    (void)release.Close();
    cancel();
    (void)closed.Recv();
    if (delivered != kPending) state.SkipWithError("not every pending publish was delivered");
    reportPerItem(state, before, after, kPending, "publish");
  }
}
BENCHMARK(Memory_PendingPublish_AsyncTopic)->Iterations(1);

template <class Topic>
void Memory_PendingPublish_Peer(benchmark::State& state) {
  for (auto _ : state) {
    auto release = Channel<Empty>::Make(0);
    int64_t delivered = 0;  // written by the consumer, read after it was joined
    MemorySnapshot before{}, after{};
    {
      Topic topic;
      topic.Subscribe([release, &delivered](int64_t) {
        (void)release.Recv();
        ++delivered;
        return true;
      });
      before = MemorySnapshot::Take(true);
      for (int64_t i = 0; i < kPending; ++i) topic.Publish(i);
      after = MemorySnapshot::Take(false);
      (void)release.Close();
      topic.Close();
    }
    if (delivered != kPending) state.SkipWithError("not every pending publish was delivered");
    reportPerItem(state, before, after, kPending, "publish");
  }
}
BENCHMARK(Memory_PendingPublish_Peer<MutexDequeTopic>)
    ->Name("Memory_PendingPublish_MutexDequeTopic")
    ->Iterations(1);
BENCHMARK(Memory_PendingPublish_Peer<LockFreeQueueTopic>)
    ->Name("Memory_PendingPublish_LockFreeQueueTopic")
    ->Iterations(1);
BENCHMARK(Memory_PendingPublish_Peer<BatchSwapTopic>)
    ->Name("Memory_PendingPublish_BatchSwapTopic")
    ->Iterations(1);

// Topics on a context that never ends live until the process exits (by
// design), so this runs once and its memory stays.
void Memory_IdleTopic_AsyncTopic(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::shared_ptr<tavrin::AsyncTopic<int64_t>>> topics(kIdleTopics);
    const int64_t threadsBefore = threadCount();
    MemorySnapshot before = MemorySnapshot::Take(true);
    for (auto& t : topics) t = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
    MemorySnapshot after = MemorySnapshot::Take(false);
    const int64_t threadsAfter = threadCount();
    reportPerItem(state, before, after, kIdleTopics, "topic");
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_with_topics"] = static_cast<double>(threadsAfter);
  }
}
BENCHMARK(Memory_IdleTopic_AsyncTopic)->Iterations(1)->Repetitions(1);

// A server's request pattern: a 30 s deadline context per request, cancelled
// long before its deadline. "live" is the cost of one that is still running;
// "cancelled" what it keeps once cancelled and dropped, until its deadline.
void Memory_DeadlineContext(benchmark::State& state) {
  using tavrin::kit::Background;
  using tavrin::kit::CancelFunc;
  using tavrin::kit::Context;
  using tavrin::kit::WithTimeout;
  for (auto _ : state) {
    std::vector<std::pair<Context, CancelFunc>> live;
    live.reserve(static_cast<std::size_t>(kContexts));
    MemorySnapshot before = MemorySnapshot::Take(true);
    for (int64_t i = 0; i < kContexts; ++i) {
      live.push_back(WithTimeout(Background(), std::chrono::seconds(30)));
    }
    MemorySnapshot alive = MemorySnapshot::Take(false);
    for (auto& [ctx, cancel] : live) cancel();
    live.clear();
    MemorySnapshot cancelled = MemorySnapshot::Take(true);
    reportPerItem(state, before, alive, kContexts, "live_context");
    reportPerItem(state, before, cancelled, kContexts, "cancelled_context");
  }
}
BENCHMARK(Memory_DeadlineContext)->Iterations(1);
constexpr int64_t kMillionTopics = 1000000;

// Plain topics (no options: what the budget is for) on one cancellable
// context; the close is timed until every topic has drained, watched through
// Drained() rather than a hook, which would give each topic its extras.
void Memory_MillionIdleTopics_AsyncTopic(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    std::vector<std::shared_ptr<tavrin::AsyncTopic<int64_t>>> topics(kMillionTopics);
    MemorySnapshot before = MemorySnapshot::Take(true);
    for (auto& t : topics) t = tavrin::NewAsyncTopic<int64_t>(ctx);
    MemorySnapshot after = MemorySnapshot::Take(false);
    reportPerItem(state, before, after, kMillionTopics, "topic");

    auto t0 = std::chrono::steady_clock::now();
    cancel();
    for (const auto& t : topics) {
      while (!t->Drained()) std::this_thread::yield();
    }
    auto t1 = std::chrono::steady_clock::now();
    state.counters["close_all_seconds"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["close_ns_per_topic"] =
        std::chrono::duration<double, std::nano>(t1 - t0).count() /
        static_cast<double>(kMillionTopics);
    topics.clear();
  }
}
BENCHMARK(Memory_MillionIdleTopics_AsyncTopic)->Iterations(1)->Repetitions(1);

}  // namespace
}  // namespace tavrin_bench
