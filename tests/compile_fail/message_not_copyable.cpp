// Must not compile: a Feed keeps its own copy of each message, so a topic of
// a move-only type has no Feed. The test expects tavrin's own error text,
// not one from deep inside the library.
#include <memory>

#include "tavrin/async.hpp"

int main() {
  auto topic = tavrin::NewAsyncTopic<std::unique_ptr<int>>(tavrin::kit::Background());
  auto feed = topic->Feed();
  return topic ? 0 : 1;
}
