// At a trickle: the CPU a topic takes per message at a service's rates, when
// every message finds the delivery side idle. One publisher, paced with
// sleep_until, publishes for a fixed wall time (kWindow) at `rate` messages a
// second to each of `topics` topics (one message to each topic per tick),
// each topic with 10 subscribers that count; the process's CPU time
// (CLOCK_PROCESS_CPUTIME_ID: every thread, the publisher's timer wake-ups
// included) over the window, divided by the messages published, is
// `cpu_us_per_msg`; `cores` is that CPU time over the wall time.
//
//   Trickle_AsyncTopic/10000      one topic at 10,000 messages a second
//   Trickle_AsyncTopic/1000       one topic at 1,000 messages a second
//   Trickle_AsyncTopic/20x1000    twenty topics at 1,000 each
//   Trickle_MutexDequeTopic/...   the same with bench/baselines.hpp's
//                                 MutexDequeTopic (a mutex, a deque and a
//                                 condition variable, one consumer thread
//                                 per topic)
//   Trickle_PacingOnly/...        the publisher's pacing alone, no topic:
//                                 the share of the figures above that is
//                                 the publisher's own timer wake-ups
//
// Every row waits, before its window, until a first message has reached
// every subscriber (the topics' threads exist and are warm), and after it
// until every message published in it has; a row fails when a delivery is
// missing.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin_bench {
namespace {

constexpr int kSubscribers = 10;
constexpr std::chrono::milliseconds kWindow{1000};

// A topic's count of deliveries, on a line of its own. Each topic calls its
// subscribers one at a time, so a load and a store count.
struct alignas(64) Count {
  std::atomic<int64_t> n{0};

  Sub subscriber() {
    return [this](int64_t) {
      n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return true;
    };
  }
};

int64_t processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Topics of tavrin's asynchronous kind.
struct AsyncTopics {
  std::vector<std::shared_ptr<tavrin::AsyncTopic<int64_t>>> topics;

  void add(Count& count) {
    auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
    for (int s = 0; s < kSubscribers; ++s) (void)topic->Subscribe(count.subscriber());
    topics.push_back(std::move(topic));
  }
  void publish(std::size_t i, int64_t msg) { (void)topics[i]->Publish(msg); }
  void close() {
    for (auto& t : topics) {
      t->Close();
      (void)t->WaitDrained(tavrin::kit::Background());
    }
  }
};

// The alternative: one consumer thread per topic.
struct MutexDequeTopics {
  std::vector<std::unique_ptr<MutexDequeTopic>> topics;

  void add(Count& count) {
    auto topic = std::make_unique<MutexDequeTopic>();
    for (int s = 0; s < kSubscribers; ++s) topic->Subscribe(count.subscriber());
    topics.push_back(std::move(topic));
  }
  void publish(std::size_t i, int64_t msg) { topics[i]->Publish(msg); }
  void close() {
    for (auto& t : topics) t->Close();
  }
};

// No topic: the pacing alone.
struct NoTopics {
  std::size_t n = 0;
  void add(Count&) { ++n; }
  void publish(std::size_t, int64_t) {}
  void close() {}
};

// Waits (sleeping, so as to take no CPU from the topics) until every count
// has reached `want`; false after a few seconds without.
bool awaitCounts(const std::vector<Count>& counts, int64_t want) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Count& c : counts) {
    while (c.n.load(std::memory_order_relaxed) < want) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

template <class Topics>
void trickle(benchmark::State& state, int topics, int rate) {
  constexpr bool kCounts = !std::is_same_v<Topics, NoTopics>;
  for (auto _ : state) {
    std::vector<Count> counts(static_cast<std::size_t>(topics));
    Topics fleet;
    for (Count& c : counts) fleet.add(c);
    for (std::size_t i = 0; i < counts.size(); ++i) fleet.publish(i, -1);
    if (kCounts && !awaitCounts(counts, kSubscribers)) {
      state.SkipWithError("the first message did not reach every subscriber");
      return;
    }
    // Lets whatever the warm-up left spinning park before the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto period = std::chrono::nanoseconds(1000000000 / rate);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kWindow;
    const int64_t cpuStart = processCpuNs();
    int64_t ticks = 0;
    for (auto next = start; next < end; next += period) {
      std::this_thread::sleep_until(next);
      for (std::size_t i = 0; i < counts.size(); ++i) fleet.publish(i, ticks);
      ++ticks;
    }
    if (kCounts && !awaitCounts(counts, (ticks + 1) * kSubscribers)) {
      state.SkipWithError("a message did not reach every subscriber");
      return;
    }
    const int64_t cpu = processCpuNs() - cpuStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fleet.close();

    const double messages = static_cast<double>(ticks) * topics;
    state.counters["cpu_us_per_msg"] = static_cast<double>(cpu) / 1000.0 / messages;
    state.counters["cores"] = static_cast<double>(cpu) / 1e9 / wall;
    state.counters["msgs"] = messages;
  }
}

template <class Topics>
void registerRows(const char* family) {
  struct Shape {
    const char* name;
    int topics;
    int rate;
  };
  for (Shape s : {Shape{"10000", 1, 10000}, Shape{"1000", 1, 1000}, Shape{"20x1000", 20, 1000}}) {
    benchmark::RegisterBenchmark(
        (std::string(family) + "/" + s.name).c_str(),
        [s](benchmark::State& state) { trickle<Topics>(state, s.topics, s.rate); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  registerRows<AsyncTopics>("Trickle_AsyncTopic");
  registerRows<MutexDequeTopics>("Trickle_MutexDequeTopic");
  registerRows<NoTopics>("Trickle_PacingOnly");
  return true;
}();

}  // namespace
}  // namespace tavrin_bench
