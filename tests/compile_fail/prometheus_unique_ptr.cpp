// Must not compile: a registration cannot see a topic owned by a unique_ptr
// go, so TopicMetrics takes it by reference (borrowed) or as a shared_ptr,
// and says so in tavrin's own words.
#include "tavrin/prometheus.hpp"
#include "tavrin/sync.hpp"

int main() {
  auto topic = tavrin::NewSyncTopic<int>();
  auto metrics = tavrin::prom::TopicMetrics::Make();
  auto [reg, err] = metrics->Register("t", topic);
  return err ? 1 : 0;
}
