// Imports a NATS subject into a local topic: the importing half of the
// two-process example in docs/nats.md. Prints each message, and stops after
// COUNT of them: the subscription drains, the topic closes, onClose runs.
//
//   example_nats_import [--durable] [URL] [COUNT]
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>
#include <tavrin/nats.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
  auto enough = kit::Channel<kit::Empty>::Make(1);
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Runs on the topic's delivery task, one message at a time.
  tavrin::Subscriber<std::string> print = [enough, seen, count](std::string msg) {
    std::printf("%s\n", msg.c_str());
    std::fflush(stdout);
    if (seen->fetch_add(1) + 1 == count) (void)enough.Send({});
    return true;
  };
  std::vector<tavrin::AsyncTopicOption> topicOptions = {
      tavrin::WithOnClose([drained] { (void)drained.Send({}); })};

  if (durable) {
    // Acknowledged only once printed: a restart goes on where it stopped.
    if (kit::Error e = nats::EnsureStream(conn, {"EXAMPLE", {"tavrin.example"}})) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    nats::DurableImportOptions<std::string> o;
    o.topic = topicOptions;
    o.subscribers = {print};
    auto [imp, e] = nats::NewDurableImport<std::string>(conn, ctx, "EXAMPLE", "example",
                                                        nats::StringCodec(), o);
    if (e) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    std::printf("listening (durable)\n");
    std::fflush(stdout);
    (void)enough.Recv();
    cancel();
    (void)drained.Recv();
  } else {
    nats::ImportOptions o;
    o.topic = topicOptions;
    auto [imp, e] =
        nats::NewImport<std::string>(conn, ctx, "tavrin.example", nats::StringCodec(), o);
    if (e) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
    (void)imp.Topic()->Subscribe(print);
    // Once the server has the subscription, nothing published is missed.
    if (kit::Error f = conn.Flush(std::chrono::seconds(5))) {
      std::fprintf(stderr, "%s\n", std::string(f.message()).c_str());
      return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    (void)enough.Recv();
    cancel();
    (void)drained.Recv();
  }
  std::printf("imported %d messages\n", seen->load());
  return 0;
}
