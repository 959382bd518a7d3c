// Exports a topic to NATS: the exporting half of the two-process example in
// docs/nats.md. Start nats_import first (core mode keeps nothing for a
// subject nobody listens to), or use --durable (JetStream stores it).
//
//   example_nats_export [--durable] [URL] [COUNT]
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>
#include <tavrin/nats.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  namespace kit = tavrin::kit;
  namespace nats = tavrin::nats;
  bool durable = false;
  std::string url = "nats://127.0.0.1:4222";
  int count = 10;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--durable") {
      durable = true;
    } else if (positional++ == 0) {
      url = a;
    } else {
      count = std::atoi(a.c_str());
    }
  }

  auto [conn, err] = nats::Connect(url);
  if (err) {
    std::fprintf(stderr, "%s\n", std::string(err.message()).c_str());
    return 1;
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto subscribed = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<std::string>(
      ctx, tavrin::WithOnSubscribe([subscribed](int64_t) { (void)subscribed.Send({}); }));

  // The export reports a message it skips or cannot send, with its subject.
  auto report = [](const kit::Error& e, std::string_view subject, std::size_t size) {
    std::fprintf(stderr, "%s (%.*s, %zu bytes)\n", std::string(e.message()).c_str(),
                 static_cast<int>(subject.size()), subject.data(), size);
  };
  kit::Error result;
  if (durable) {
    // At least once, deduplicated: the stream stores each message once.
    if (kit::Error e = nats::EnsureStream(conn, {"EXAMPLE", {"tavrin.example"}})) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    nats::DurableExportOptions o;
    o.onError = report;
    auto [exp, e] = nats::NewDurableExport(conn, *topic, "tavrin.example", nats::StringCodec(), o);
    if (e) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    (void)subscribed.Recv();  // the export sees everything published from now on
    for (int i = 0; i < count; ++i) (void)topic->Publish("hello " + std::to_string(i));
    cancel();             // the topic drains into the export...
    result = exp.Wait();  // ...which returns once the server has stored everything
  } else {
    // At most once: what reaches the server goes to the subscribers it has.
    // The export takes the topic's messages through a lane of its own: the
    // topic's delivery task only queues each one, and the lane's task
    // encodes and sends. ExportLane(n) waits for room when n are queued
    // (the default, with n = 65,536), so nothing is lost and the topic slows
    // only while the lane is full; a lane that drops never slows the topic.
    nats::ExportOptions o;
    o.lane = nats::ExportLane(4096);
    // o.lane = tavrin::WithLane(4096, tavrin::Overflow::kDropNewest);
    o.onError = report;
    auto [exp, e] = nats::NewExport(conn, *topic, "tavrin.example", nats::StringCodec(), o);
    if (e) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    (void)subscribed.Recv();
    for (int i = 0; i < count; ++i) (void)topic->Publish("hello " + std::to_string(i));
    cancel();
    result = exp.Wait();  // flushed: the server has every message
  }
  if (result) {
    std::fprintf(stderr, "%s\n", std::string(result.message()).c_str());
    return 1;
  }
  std::printf("exported %d messages\n", count);
  return 0;
}
