// The README's lanes example, kept compiling and running (the README's block
// is checked to be this code, tools/doc-snippets): a stuck subscriber in a
// lane of its own does not hold a fast one, its drops are counted and
// reported once, and the close is bounded.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kit = tavrin::kit;

int main() {
  auto release = kit::Channel<kit::Empty>::Make(0);
  std::atomic<int64_t> fast{0};

  auto topic = tavrin::NewAsyncTopic<int64_t>(
      kit::Background(), tavrin::WithCloseTimeout(std::chrono::milliseconds(100)),
      tavrin::WithOnSlowSubscriber([](const tavrin::SlowSubscriber& s) {
        std::printf("subscription %llu is slow: %llu dropped so far\n",
                    static_cast<unsigned long long>(s.subscription),
                    static_cast<unsigned long long>(s.dropped));
      }));
  (void)topic->Subscribe([release](int64_t) { return !release.Recv(); },  // stuck until closed
                         tavrin::WithLane(64, tavrin::Overflow::kDropNewest));
  (void)topic->Subscribe([&fast](int64_t) { return ++fast, true; });  // never held up
  for (int64_t i = 0; i < 1000; ++i) (void)topic->Publish(i);

  topic->Close();
  (void)topic->WaitDrained(kit::Background());  // at most ~100 ms past the last delivery
  (void)release.Close();
  tavrin::LaneStats lane = topic->Stats().lanes[0];  // what the lane took, handed over, dropped

  std::printf("fast got %lld; the lane accepted %llu, delivered %llu, dropped %llu\n",
              static_cast<long long>(fast.load()), static_cast<unsigned long long>(lane.accepted),
              static_cast<unsigned long long>(lane.delivered),
              static_cast<unsigned long long>(lane.dropped.Total()));
  // The call that was running when the bound passed may still be returning:
  // that message is neither delivered nor dropped yet, the rest of its batch
  // still pending.
  const uint64_t accounted = lane.delivered + lane.dropped.Total() + uint64_t(lane.pending);
  return fast.load() == 1000 && lane.accepted == 1000 && lane.accepted - accounted <= 1 ? 0 : 1;
}
