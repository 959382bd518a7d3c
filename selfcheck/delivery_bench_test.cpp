// The two delivery passes over a list that is replaced by each result.
#include <cstdint>
#include <vector>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/delivery.hpp"

namespace tavrin {

namespace {

using List = std::vector<Subscriber<int64_t>>;

// The pass is a template argument, not a function pointer, so that the
// timed loop measures the pass and not an indirect call around it; the
// iteration count is read once, since the loop body may write any memory.
template <List (*Pass)(int64_t, List&)>
void runDeliveryFamily(testing::B& b) {
  for (const benchSubscriberSetup& c : deliveryCases) {
    b.Run(c.Name, [&c](testing::B b) {
      List subscribers;
      for (int64_t i = 0; i < c.Count; ++i) subscribers.push_back(c.Subscriber);

      b.ResetTimer();
      const int64_t n = b.N();
      for (int64_t i = 0; i < n; ++i) subscribers = Pass(i, subscribers);
      b.StopTimer();
    });
  }
}

}  // namespace

void BenchmarkSyncDeliveryOld(testing::B b) {
  runDeliveryFamily<&internal::sequentialDeliveryOld<int64_t>>(b);
}

void BenchmarkSyncDeliveryNew(testing::B b) {
  runDeliveryFamily<&internal::sequentialDeliveryNew<int64_t>>(b);
}

}  // namespace tavrin
