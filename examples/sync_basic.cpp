// The SyncTopic example of the README, kept compiling and running (the
// README's block is checked to be this code, tools/doc-snippets).
#include <tavrin/sync.hpp>

#include <cstdint>
#include <iostream>

int main() {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  int64_t sum = 0;
  if (tavrin::Error err = topic->Subscribe([&sum](int64_t v) {
        sum += v;
        return true;
      })) {
    std::cerr << err << '\n';  // only for an empty callback
  }
  (void)topic->Subscribe([](int64_t v) { return v < 2; });   // leaves at 2
  for (int64_t i = 1; i <= 3; ++i) (void)topic->Publish(i);  // delivered before Publish returns
  // sum == 6
  std::cout << "sum = " << sum << '\n';
  return sum == 6 ? 0 : 1;
}
