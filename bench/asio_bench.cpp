// The asio component's cost per message: one topic, one Feed, consumed by a
// coroutine on one io_context thread through tavrin::asio::async_next
// (each message: the delivery task fires the waiting operation, which posts
// the coroutine's resumption to the loop), against the same Feed iterated
// by a thread of its own (each message: a condition-variable hand-off).
// Both publish batches of kBatch messages and wait for the consumer to have
// every one before the next batch; the time is per message. bench/run sets
// the coroutine row against the thread row of the same run. Built into
// tavrin_bench only where the component is (cmake/asio.cmake).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <thread>

#include "baselines.hpp"
#include "tavrin/asio.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin_bench {
namespace {

constexpr int64_t kBatch = 1000;

// Publishes batches on `topic` until the state ends, each once `got` shows
// the previous one consumed.
template <class Topic>
void PublishBatches(benchmark::State& state, const Topic& topic, const std::atomic<int64_t>& got) {
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) (void)topic->Publish(i);
    sent += kBatch;
    while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

void Asio_FeedCoroutine(benchmark::State& state) {
  ::asio::io_context io;
  auto work = ::asio::make_work_guard(io);
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  std::atomic<int64_t> got{0};
  ::asio::co_spawn(
      io,
      [&got, feed = topic->Feed()]() -> ::asio::awaitable<void> {
        while (auto m = co_await tavrin::asio::async_next(feed, ::asio::use_awaitable)) {
          got.fetch_add(1, std::memory_order_release);
        }
      },
      ::asio::detached);
  std::thread loop([&io] { io.run(); });
  PublishBatches(state, topic, got);
  topic->Close();
  work.reset();
  loop.join();
}

void Asio_FeedThread(benchmark::State& state) {
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  std::atomic<int64_t> got{0};
  std::thread consumer([&got, feed = topic->Feed()] {
    for (int64_t v : feed) {
      benchmark::DoNotOptimize(v);
      got.fetch_add(1, std::memory_order_release);
    }
  });
  PublishBatches(state, topic, got);
  topic->Close();
  consumer.join();
}

}  // namespace

void RegisterAsioBenchmarks() {
  benchmark::RegisterBenchmark("Asio_FeedCoroutine", Asio_FeedCoroutine)->UseRealTime();
  benchmark::RegisterBenchmark("Asio_FeedThread", Asio_FeedThread)->UseRealTime();
}

}  // namespace tavrin_bench
