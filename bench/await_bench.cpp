// The awaitables against the threads they replace:
//  - per message, a Feed consumed by a coroutine (resumed inline on the
//    delivery task, or posted to a one-thread event loop) against a Feed
//    iterated on a thread of its own;
//  - per publish at a WithMaxPending limit, PublishAsync from a coroutine
//    against PublishWait from a thread;
//  - bytes per suspended waiter: 10,000 coroutines suspended in Next, the
//    heap growth divided by their count (the frame included), and the
//    threads they hold (none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tests/coroutine.hpp"

namespace tavrin_bench {
namespace {

constexpr int64_t kMessages = 20000;

using tavrin::tests::Detached;

// A one-thread event loop: what an application's loop does with a post.
class EventLoop {
 public:
  EventLoop() : thread_([this] { run(); }) {}
  ~EventLoop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  tavrin::Executor Exec() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard lock(mu_);
        q_.push_back(std::move(f));
      }
      cv_.notify_one();
    };
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      std::deque<std::function<void()>> batch;
      batch.swap(q_);
      lock.unlock();
      for (auto& f : batch) f();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread thread_;
};

// Counts what a consumer received; the publisher waits for all of them.
struct Tally {
  std::atomic<int64_t> got{0};
  void add() { got.fetch_add(1, std::memory_order_release); }
  void waitFor(int64_t n) const {
    while (got.load(std::memory_order_acquire) < n) std::this_thread::yield();
  }
};

Detached consume(tavrin::Sequence<int64_t> feed, Tally* tally, tavrin::Executor ex) {
  for (;;) {
    tavrin::Received<int64_t> m;
    if (ex) {
      m = co_await feed.Next().ResumeOn(ex);
    } else {
      m = co_await feed.Next();
    }
    if (!m) break;
    benchmark::DoNotOptimize(*m);
    tally->add();
  }
}

enum class Consumer { kThread, kCoroutineInline, kCoroutineOnLoop };

void feedRun(benchmark::State& state, Consumer how) {
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    auto topic = tavrin::NewAsyncTopic<int64_t>(ctx);
    Tally tally;
    std::thread consumer;
    std::unique_ptr<EventLoop> loop;
    if (how == Consumer::kThread) {
      consumer = std::thread([feed = topic->Feed(), &tally] {
        for (int64_t v : feed) {
          benchmark::DoNotOptimize(v);
          tally.add();
        }
      });
    } else {
      if (how == Consumer::kCoroutineOnLoop) loop = std::make_unique<EventLoop>();
      consume(topic->Feed(), &tally, loop ? loop->Exec() : nullptr);
    }
    for (int64_t i = 0; i < kMessages; ++i) (void)topic->Publish(i);
    tally.waitFor(kMessages);
    cancel();
    (void)topic->WaitDrained(tavrin::kit::Background());
    if (consumer.joinable()) consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void Await_Feed_ThreadIterates(benchmark::State& state) { feedRun(state, Consumer::kThread); }
void Await_Feed_CoroutineInline(benchmark::State& state) {
  feedRun(state, Consumer::kCoroutineInline);
}
void Await_Feed_CoroutineOnLoop(benchmark::State& state) {
  feedRun(state, Consumer::kCoroutineOnLoop);
}
BENCHMARK(Await_Feed_ThreadIterates)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Await_Feed_CoroutineInline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Await_Feed_CoroutineOnLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int64_t kLimit = 64;

Detached publishAll(tavrin::AsyncTopic<int64_t>* topic, int64_t n, std::atomic<bool>* done) {
  for (int64_t i = 0; i < n; ++i) (void)co_await topic->PublishAsync(i);
  done->store(true, std::memory_order_release);
}

void limitRun(benchmark::State& state, bool coroutine) {
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    auto topic = tavrin::NewAsyncTopic<int64_t>(ctx, tavrin::WithMaxPending(kLimit));
    Tally tally;
    (void)topic->Subscribe([&tally](int64_t v) {
      benchmark::DoNotOptimize(v);
      tally.add();
      return true;
    });
    if (coroutine) {
      std::atomic<bool> done{false};
      publishAll(topic.get(), kMessages, &done);
      tally.waitFor(kMessages);
    } else {
      for (int64_t i = 0; i < kMessages; ++i) (void)topic->PublishWait(ctx, i);
      tally.waitFor(kMessages);
    }
    cancel();
    (void)topic->WaitDrained(tavrin::kit::Background());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void Await_AtLimit_PublishWait(benchmark::State& state) { limitRun(state, false); }
void Await_AtLimit_PublishAsync(benchmark::State& state) { limitRun(state, true); }
BENCHMARK(Await_AtLimit_PublishWait)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Await_AtLimit_PublishAsync)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bytes per suspended coroutine waiting in Next: its frame (with the
// awaiter in it) and nothing else; the feed's own subscription is counted
// apart, made before the first snapshot.
Detached waitOnce(tavrin::Sequence<int64_t>* feed, std::atomic<int64_t>* resumed) {
  auto m = co_await feed->Next();
  benchmark::DoNotOptimize(m);
  resumed->fetch_add(1, std::memory_order_relaxed);
}

void Memory_SuspendedNext(benchmark::State& state) {
  constexpr int64_t kWaiters = 10000;
  for (auto _ : state) {
    auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
    auto topic = tavrin::NewAsyncTopic<int64_t>(ctx);
    std::vector<tavrin::Sequence<int64_t>> feeds;
    feeds.reserve(kWaiters);
    for (int64_t i = 0; i < kWaiters; ++i) feeds.push_back(topic->Feed());
    std::atomic<int64_t> resumed{0};
    const int64_t threadsBefore = threadCount();
    const MemorySnapshot before = MemorySnapshot::Take(true);
    for (auto& f : feeds) waitOnce(&f, &resumed);
    const MemorySnapshot after = MemorySnapshot::Take(false);
    state.counters["heap_bytes_per_waiter"] =
        static_cast<double>(after.heap - before.heap) / static_cast<double>(kWaiters);
    state.counters["rss_bytes_per_waiter"] =
        static_cast<double>(after.rss - before.rss) / static_cast<double>(kWaiters);
    state.counters["threads_held"] = static_cast<double>(threadCount() - threadsBefore);
    state.counters["awaiter_bytes"] =
        static_cast<double>(sizeof(tavrin::Sequence<int64_t>::NextAwaiter));
    cancel();
    (void)topic->WaitDrained(tavrin::kit::Background());
    while (resumed.load(std::memory_order_relaxed) < kWaiters) std::this_thread::yield();
  }
}
BENCHMARK(Memory_SuspendedNext)->Iterations(1)->Repetitions(1);

}  // namespace
}  // namespace tavrin_bench
