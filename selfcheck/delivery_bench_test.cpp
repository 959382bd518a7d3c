// The two delivery passes over a list that is replaced by each result.
#include <cstdint>
#include <vector>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/delivery.hpp"

namespace tavrin {

namespace {

using Pass = std::vector<Subscriber<int64_t>> (*)(int64_t, std::vector<Subscriber<int64_t>>&);

void runDeliveryFamily(testing::B& b, Pass pass) {
  for (const benchSubscriberSetup& c : deliveryCases) {
    b.Run(c.Name, [&c, pass](testing::B b) {
      std::vector<Subscriber<int64_t>> subscribers;
      for (int64_t i = 0; i < c.Count; ++i) subscribers.push_back(c.Subscriber);

      b.ResetTimer();
      for (int64_t i = 0; i < b.N(); ++i) subscribers = pass(i, subscribers);
      b.StopTimer();
    });
  }
}

}  // namespace

void BenchmarkSyncDeliveryOld(testing::B b) {
  runDeliveryFamily(b, &internal::sequentialDeliveryOld<int64_t>);
}

void BenchmarkSyncDeliveryNew(testing::B b) {
  runDeliveryFamily(b, &internal::sequentialDeliveryNew<int64_t>);
}

}  // namespace tavrin
