// The SyncTopic example of the README, kept compiling and running.
#include <tavrin/sync.hpp>

#include <cstdint>
#include <cstdio>

int main() {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  int64_t sum = 0;
  if (tavrin::Error err = topic->Subscribe([&sum](int64_t v) {
        sum += v;
        return true;
      })) {
    std::fprintf(stderr, "%s\n", err.message().data());  // only for an empty callback
    return 1;
  }                                                          // stays
  (void)topic->Subscribe([](int64_t v) { return v < 2; });   // leaves at 2
  for (int64_t i = 1; i <= 3; ++i) (void)topic->Publish(i);  // delivered before Publish returns
  std::printf("sum = %lld\n", static_cast<long long>(sum));  // sum = 6
  return sum == 6 ? 0 : 1;
}
