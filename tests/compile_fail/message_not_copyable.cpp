// Must not compile: a topic copies each message to every subscriber. The
// test expects tavrin's own error text, not one from deep inside the library.
#include <memory>

#include "tavrin/async.hpp"
#include "tavrin/sync.hpp"

int main() {
  auto topic = tavrin::NewSyncTopic<std::unique_ptr<int>>();
  return topic ? 0 : 1;
}
