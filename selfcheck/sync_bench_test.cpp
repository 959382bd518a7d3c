// Publishing on a SyncTopic: delivery is synchronous, so it is timed too.
#include <cstdint>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/sync.hpp"
#include "testing/check.hpp"

namespace tavrin {

void BenchmarkSyncTopic_Publish(testing::B b) {
  for (const benchSubscriberSetup& c : publishCases) {
    b.Run(c.Name, [&c](testing::B b) {
      auto topic = NewSyncTopic<int64_t>();
      for (int64_t i = 0; i < c.Count; ++i)
        testing::require::NoError(b, topic->Subscribe(c.Subscriber));

      b.ResetTimer();
      for (int64_t i = 0; i < b.N(); ++i) (void)topic->Publish(i);
    });
  }
}

}  // namespace tavrin
