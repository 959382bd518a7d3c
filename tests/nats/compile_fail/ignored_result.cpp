// Must not compile with -Werror=unused-result: each NATS call that returns
// a result (an error, a handle) is [[nodiscard]]. CASE picks the call, so
// that each one is checked on its own.
#include <string>

#include "tavrin/nats.hpp"

namespace nats = tavrin::nats;

void Ignore(const nats::Connection& conn, tavrin::AsyncTopic<std::string>& topic,
            const nats::Export& exp) {
  auto ctx = tavrin::kit::Background();
#if CASE == 0
  nats::Connect("nats://127.0.0.1:4222");
#elif CASE == 1
  nats::NewExport(conn, topic, "s", nats::StringCodec());
#elif CASE == 2
  nats::NewDurableExport(conn, topic, "s", nats::StringCodec());
#elif CASE == 3
  nats::NewImport(conn, ctx, "s", nats::StringCodec());
#elif CASE == 4
  nats::NewDurableImport(conn, ctx, "S", "d", nats::StringCodec());
#elif CASE == 5
  nats::EnsureStream(conn, {"S", {"s"}});
#elif CASE == 6
  conn.Flush(std::chrono::seconds(1));
#elif CASE == 7
  exp.Wait();
#elif CASE == 8
  nats::CheckPublishSubject("s");
#endif
  (void)ctx;
}
