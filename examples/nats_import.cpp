// Imports a NATS subject into a local topic: the importing half of the
// two-process example in docs/nats.md. Prints each message, and stops after
// COUNT of them: the subscription drains, the topic closes, onClose runs.
// Core NATS into a topic of its own made first, or (--later) into the
// import's topic started once subscribed; --durable from a stream.
//
//   example_nats_import [--durable | --later] [URL] [COUNT]
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>
#include <tavrin/nats.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

int main(int argc, char** argv) {
  namespace kit = tavrin::kit;
  namespace nats = tavrin::nats;
  bool durable = false, later = false;
  std::string url = "nats://127.0.0.1:4222";
  int count = 10;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--durable") {
      durable = true;
    } else if (a == "--later") {
      later = true;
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
    nats::Import<std::string> imp;
    kit::Error e;
    if (later) {
      // The import's own topic; the subscription is made by Start, once the
      // subscriber is in.
      nats::ImportOptions o;
      o.topic = topicOptions;
      o.startLater = true;
      std::tie(imp, e) =
          nats::NewImport<std::string>(conn, ctx, "tavrin.example", nats::StringCodec(), o);
      if (!e) (void)imp.Topic()->Subscribe(print);
      if (!e) e = imp.Start();
    } else {
      // A topic of this program's, subscribed before the import exists. The
      // import holds its only users' pointer: the topic closes, after its
      // last delivery, once the import has ended.
      auto topic = tavrin::NewAsyncTopic<std::string>(kit::Background(), topicOptions);
      (void)topic->Subscribe(print);
      std::tie(imp, e) =
          nats::NewImport(conn, ctx, "tavrin.example", nats::StringCodec(), std::move(topic));
    }
    if (e) {
      std::fprintf(stderr, "%s\n", std::string(e.message()).c_str());
      return 1;
    }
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
