// Must not compile: NewExport takes the topic by reference or as a
// shared_ptr, and says so in tavrin's own words for a unique_ptr.
#include "tavrin/nats.hpp"
#include "tavrin/sync.hpp"

int main() {
  auto topic = tavrin::NewSyncTopic<std::string>();
  tavrin::nats::Connection conn;
  auto [exp, err] = tavrin::nats::NewExport(conn, topic, "s", tavrin::nats::StringCodec());
  return err ? 1 : 0;
}
