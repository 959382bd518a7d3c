// Must not compile: a topic keeps its own copy of each subscriber. The test
// expects tavrin's own error text, not one from inside std::function.
#include <memory>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

int main() {
  auto topic = tavrin::NewAsyncTopic<int>(tavrin::kit::Background());
  auto owned = std::make_unique<int>(1);
  (void)topic->Subscribe([owned = std::move(owned)](int v) { return v == *owned; });
  return 0;
}
