// What a subscription handle costs per delivery: the same topic and the same
// ten counting subscribers, made with Subscribe (no handle) or with Connect
// (a handle each). Sync: Publish delivers, so it is the whole cost. Async:
// a batch of publishes and the wait until all are delivered, per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/subscription.hpp"
#include "tavrin/sync.hpp"

namespace tavrin_bench {
namespace {

constexpr int kSubscribers = 10;
constexpr int64_t kBatch = 1000;

// Each subscriber counts in a slot of its own (only the delivering thread
// writes them), so the figures show the handle's cost, not a shared counter's.
struct alignas(64) Slot {
  int64_t n = 0;
};

template <class Topic>
bool subscribeAll(Topic& topic, bool withHandles, std::vector<tavrin::Subscription>& handles,
                  std::vector<Slot>& slots) {
  for (int i = 0; i < kSubscribers; ++i) {
    auto fn = [slot = &slots[static_cast<std::size_t>(i)]](int64_t) {
      ++slot->n;
      return true;
    };
    if (withHandles) {
      auto [sub, err] = topic.Connect(fn);
      if (err) return false;
      handles.push_back(std::move(sub));
    } else if (topic.Subscribe(fn)) {
      return false;
    }
  }
  return true;
}

void SyncTopicDelivery(benchmark::State& state, bool withHandles) {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  std::vector<tavrin::Subscription> handles;
  std::vector<Slot> slots(kSubscribers);
  if (!subscribeAll(*topic, withHandles, handles, slots)) {
    state.SkipWithError("subscribe refused");
    return;
  }
  int64_t msg = 0;
  for (auto _ : state) (void)topic->Publish(msg++);
  for (const Slot& s : slots) {
    if (s.n != msg) state.SkipWithError("a delivery was lost");
  }
}

void AsyncTopicDelivery(benchmark::State& state, bool withHandles) {
  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto topic = tavrin::NewAsyncTopic<int64_t>(ctx);
  std::vector<tavrin::Subscription> handles;
  std::vector<Slot> slots(kSubscribers);
  std::atomic<int64_t> delivered{-1};  // the last message seen, written once per batch
  if (!subscribeAll(*topic, withHandles, handles, slots) ||
      topic->Subscribe([&delivered](int64_t m) {
        if (m % kBatch == kBatch - 1) delivered.store(m, std::memory_order_release);
        return true;
      })) {
    state.SkipWithError("subscribe refused");
    cancel();
    return;
  }
  // Subscriptions from this thread are delivered everything published after
  // them on this thread.
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) (void)topic->Publish(sent++);
    while (delivered.load(std::memory_order_acquire) != sent - 1) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cancel();
}

BENCHMARK_CAPTURE(SyncTopicDelivery, Subscribe, false);
BENCHMARK_CAPTURE(SyncTopicDelivery, Connect, true);
BENCHMARK_CAPTURE(AsyncTopicDelivery, Subscribe, false);
BENCHMARK_CAPTURE(AsyncTopicDelivery, Connect, true);

}  // namespace
}  // namespace tavrin_bench
