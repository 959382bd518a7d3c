// Must not compile: a subscriber that takes a move-only message by value
// would need a copy of it. The test expects tavrin's own error text.
#include <memory>

#include "tavrin/sync.hpp"

int main() {
  auto topic = tavrin::NewSyncTopic<std::unique_ptr<int>>();
  (void)topic->Subscribe([](std::unique_ptr<int>) { return true; });
  return 0;
}
