// Orders as JSON through a NATS server, both halves in one process: an
// export sends what a local topic delivers, an import reads it back into a
// topic of its own (the README's block is checked to be this code,
// tools/doc-snippets; the nats codec tests run it against their server).
// Prints "listening", each order as it arrives, then "imported 3 orders".
//
//   example_nats_json [URL]
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>
#include <tavrin/nats.hpp>
#include <tavrin/nats/json.hpp>  // tavrin::nats_json

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct Order {
  std::string id;
  int64_t quantity = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Order, id, quantity)
};

namespace {

int Fail(const tavrin::kit::Error& e) {
  std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace kit = tavrin::kit;
  namespace nats = tavrin::nats;
  const std::string url = argc > 1 ? argv[1] : "nats://127.0.0.1:4222";
  auto [conn, err] = nats::Connect(url);
  if (err) return Fail(err);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto orders = tavrin::NewSyncTopic<Order>();

  auto [exp, e1] = nats::NewExport(conn, *orders, "shop.orders.eu", nats::JsonCodec<Order>());
  if (e1) return Fail(e1);

  auto [imp, e2] = nats::NewImport<Order>(conn, ctx, "shop.orders.*", nats::JsonCodec<Order>());
  if (e2) return Fail(e2);
  auto enough = kit::Channel<kit::Empty>::Make(1);
  auto seen = std::make_shared<std::atomic<int>>(0);
  (void)imp.Topic()->Subscribe([enough, seen](const Order& o) {
    std::printf("%s x%lld\n", o.id.c_str(), static_cast<long long>(o.quantity));
    std::fflush(stdout);
    if (seen->fetch_add(1) + 1 == 3) (void)enough.Send({});
    return true;
  });
  // Once the server has the subscription, nothing published is missed.
  if (kit::Error f = conn.Flush(std::chrono::seconds(5))) return Fail(f);
  std::printf("listening\n");
  std::fflush(stdout);

  (void)orders->Publish(Order{"A-1", 3});  // on the wire: {"id":"A-1","quantity":3}
  (void)orders->Publish(Order{"B-2", 1});
  (void)orders->Publish(Order{"C-3", 12});
  (void)enough.Recv();
  cancel();                  // the subscription drains, then the topic closes
  (void)imp.Ended().Recv();  // closed once it has
  std::printf("imported %d orders\n", seen->load());
  return 0;
}
