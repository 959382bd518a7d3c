#include <tavrin/nats.hpp>
namespace nats = tavrin::nats;

auto [conn, err] = nats::Connect("nats://127.0.0.1:4222");
// Process A: everything `prices` delivers goes to the subject.
auto [exp, e1] = nats::NewExport(conn, *prices, "prices.eu", nats::TrivialCodec<Price>());
// Process B: a local topic fed from the server until ctx ends.
auto [imp, e2] = nats::NewImport<Price>(conn, ctx, "prices.*", nats::TrivialCodec<Price>());
(void)imp.Topic()->Subscribe([](Price p) { show(p); return true; });
