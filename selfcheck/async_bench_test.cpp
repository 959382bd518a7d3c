// Publishing on an AsyncTopic: only the Publish calls are timed; delivery runs
// on the topic's delivery task, and each call waits, untimed, until the topic
// has drained.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "testing/check.hpp"
#include "testing/defer.hpp"

namespace tavrin {

using kit::Channel;
using kit::Empty;
using testing::Defer;

namespace {

// Every accepted message is delivered after the timer stops, so the untimed
// drain grows with the iteration count times the cost of one delivery. Each
// row runs a fixed number of iterations, chosen so that the drain stays near
// a second on a small machine.
int64_t iterationsFor(const benchSubscriberSetup& c) {
  if (c.Name.find("Slow") != std::string::npos) return 20000 * 10 / c.Count;
  if (c.Count >= 10000) return 20000;
  if (c.Count >= 1000) return 200000;
  return 1000000;
}

}  // namespace

void BenchmarkAsyncTopic_Publish(testing::B b) {
  for (const benchSubscriberSetup& c : publishCases) {
    b.Run(
        c.Name,
        [&c](testing::B b) {
          auto [ctx, cancel] = kit::WithCancel(kit::Background());
          Defer cancelOnExit([cancel = cancel] { cancel(); });

          auto subscribersReady = Channel<Empty>::Make(1);
          auto topicClosed = Channel<Empty>::Make(1);
          Defer closeReady([&] { (void)subscribersReady.Close(); });
          Defer closeClosed([&] { (void)topicClosed.Close(); });

          auto topic = NewAsyncTopic<int64_t>(
              ctx, WithOnSubscribe([subscribersReady, want = c.Count](int64_t count) {
                if (count == want) (void)subscribersReady.Send({});
              }),
              WithOnClose([topicClosed] { (void)topicClosed.Send({}); }));

          for (int64_t i = 0; i < c.Count; ++i) {
            testing::require::NoError(b, topic->Subscribe(c.Subscriber));
          }

          (void)subscribersReady.Recv();

          b.ResetTimer();
          for (int64_t i = 0; i < b.N(); ++i) (void)topic->Publish(i);
          b.StopTimer();

          cancel();
          (void)topicClosed.Recv();
        },
        [n = iterationsFor(c)](benchmark::internal::Benchmark* bm) { bm->Iterations(n); });
  }
}

}  // namespace tavrin
