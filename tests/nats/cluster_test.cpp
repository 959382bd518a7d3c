// Three nats-server processes with routes on loopback, a stream with three
// replicas, a client given all three URLs. The node the client is on is
// killed in the middle of a stream: the durable export and import lose
// nothing and deliver nothing twice; the core pair goes on on another node,
// in order, and accounts for every message it did not deliver.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/nats.hpp"
#include "tests/nats/server.hpp"
#include "tests/nats/support.hpp"
#include "tests/patience.hpp"

namespace {

using namespace tavrin;
using tests::Eventually;
using tests::NatsServer;
using tests::Problems;
using tests::Range;
using tests::Record;
using tests::Sink;

// Three routed nodes with JetStream.
struct Cluster {
  std::array<NatsServer, 3> nodes;
  std::string why;

  bool Start() {
    std::array<int, 3> routes{};
    for (int& p : routes) {
      if ((p = tests::FreePort()) == 0) {
        why = "no free port";
        return false;
      }
    }
    for (int i = 0; i < 3; ++i) {
      std::string config = "server_name: n" + std::to_string(i) + "\ncluster {\n  name: tavrin\n" +
                           "  listen: 127.0.0.1:" + std::to_string(routes[i]) + "\n  routes: [\n";
      for (int j = 0; j < 3; ++j) {
        if (j != i) config += "    nats-route://127.0.0.1:" + std::to_string(routes[j]) + "\n";
      }
      config += "  ]\n}\n";
      if (!nodes[i].StartWithConfig(config)) {
        why = nodes[i].Why();
        return false;
      }
    }
    return true;
  }

  std::string Urls() const { return nodes[0].Url() + "," + nodes[1].Url() + "," + nodes[2].Url(); }

  // The node `conn` is connected to, or -1.
  int NodeOf(const nats::Connection& conn) const {
    char url[256] = {};
    if (natsConnection_GetConnectedUrl(conn.Native(), url, sizeof url) != NATS_OK) return -1;
    for (int i = 0; i < 3; ++i) {
      // Appended, not `":" + std::to_string(...)`: g++ 12 at -O3 reports a false
      // -Wrestrict inside libstdc++'s operator+ of a literal and a temporary.
      if (std::string(url).find(std::string(":").append(std::to_string(nodes[i].Port()))) !=
          std::string::npos) {
        return i;
      }
    }
    return -1;
  }
};

// What the server says of a consumer, for a failure message.
std::string ConsumerState(const nats::Connection& conn, const char* stream, const char* name) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, conn.Native(), nullptr) != NATS_OK) return "no context";
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::string out;
  natsStatus s = js_GetConsumerInfo(&ci, js, stream, name, nullptr, &code);
  if (s != NATS_OK) {
    out =
        std::string("consumer info: ") + natsStatus_GetText(s) + " (" + std::to_string(code) + ")";
  } else {
    out = "consumer delivered " + std::to_string(ci->Delivered.Consumer) + "/" +
          std::to_string(ci->Delivered.Stream) + ", ack floor " +
          std::to_string(ci->AckFloor.Consumer) + "/" + std::to_string(ci->AckFloor.Stream) +
          ", ack pending " + std::to_string(ci->NumAckPending) + ", redelivered " +
          std::to_string(ci->NumRedelivered) + ", pending " + std::to_string(ci->NumPending) +
          ", push bound " + std::to_string(ci->PushBound) + ", leader " +
          (ci->Cluster && ci->Cluster->Leader ? ci->Cluster->Leader : "?");
    jsConsumerInfo_Destroy(ci);
  }
  jsCtx_Destroy(js);
  return out;
}

TEST(NatsCluster, NodeKilledMidStreamLosesNothingDurableAndReportsCore) {
  Cluster cluster;
  if (!cluster.Start()) GTEST_SKIP() << cluster.why;
  auto down = std::make_shared<std::atomic<bool>>(false);
  nats::ConnectionOptions co = tests::Resilient(down);
  auto [conn, cerr] = nats::Connect(cluster.Urls(), co);
  ASSERT_FALSE(cerr) << cerr.message();
  // The cluster elects its JetStream leader after the routes are up.
  nats::StreamConfig sc{"TRIPLE", {"triple.durable"}};
  sc.replicas = 3;
  Error serr;
  ASSERT_TRUE(Eventually([&] { return !(serr = nats::EnsureStream(conn, sc)); })) << serr.message();

  constexpr uint64_t kCount = 6'000;
  // The durable import and the core import, on the same connection.
  auto durableSink = std::make_shared<Sink<uint64_t>>();
  auto [dctx, endDurable] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> dio;
  dio.ackWait = std::chrono::seconds(2);
  dio.subscribers = {Sink<uint64_t>::Into(durableSink)};
  dio.topic = {WithOnClose([durableSink] { durableSink->closed.store(true); })};
  nats::DurableImport<uint64_t> dimp;
  Error derr;
  // The consumer is made once the stream has its leader.
  ASSERT_TRUE(Eventually([&] {
    std::tie(dimp, derr) = nats::NewDurableImport<uint64_t>(conn, dctx, "TRIPLE", "reader",
                                                            nats::TrivialCodec<uint64_t>(), dio);
    return !derr;
  })) << derr.message();

  auto coreSink = std::make_shared<Sink<uint64_t>>();
  auto [cctx, endCore] = kit::WithCancel(kit::Background());
  auto [cimp, cierr] =
      nats::NewImport<uint64_t>(conn, cctx, "triple.core", nats::TrivialCodec<uint64_t>());
  ASSERT_FALSE(cierr) << cierr.message();
  ASSERT_FALSE(cimp.Topic()->Subscribe(Sink<uint64_t>::Into(coreSink)));
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  // The two exports, from one topic.
  auto problems = std::make_shared<Problems>();
  auto subscribed = std::make_shared<std::atomic<int>>(0);
  auto [tctx, closeTopic] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<uint64_t>(
      tctx, WithOnSubscribe([subscribed](int64_t n) { subscribed->store(static_cast<int>(n)); }));
  nats::DurableExportOptions deo;
  deo.onError = Record(problems);
  deo.ackTimeout = std::chrono::milliseconds(500);
  auto [dexp, deerr] =
      nats::NewDurableExport(conn, *topic, "triple.durable", nats::TrivialCodec<uint64_t>(), deo);
  ASSERT_FALSE(deerr) << deerr.message();
  auto coreProblems = std::make_shared<Problems>();
  nats::ExportOptions ceo;
  ceo.onError = Record(coreProblems);
  ceo.replayDelay = std::chrono::milliseconds(0);  // the import is on the same connection
  auto [cexp, ceerr] =
      nats::NewExport(conn, *topic, "triple.core", nats::TrivialCodec<uint64_t>(), ceo);
  ASSERT_FALSE(ceerr) << ceerr.message();
  ASSERT_TRUE(Eventually([&] { return subscribed->load() == 2; }));

  for (uint64_t i = 0; i < kCount / 2; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(Eventually([&] { return dexp.Stats().acked >= kCount / 8; }));
  const int victim = cluster.NodeOf(conn);
  ASSERT_GE(victim, 0);
  cluster.nodes[victim].Kill();
  ASSERT_TRUE(Eventually([&] { return down->load(); }));
  for (uint64_t i = kCount / 2; i < kCount; ++i) ASSERT_FALSE(topic->Publish(i));
  closeTopic();

  // The stream's leader may have been on the node that died: the others
  // elect one (raft), which on a loaded machine may take longer than
  // kPatience.
  constexpr auto kElection = std::chrono::seconds(60);
  ASSERT_TRUE(tests::ReachesDespiteStalls([&] { return dexp.Stats().acked; }, kCount, kElection))
      << "acked " << dexp.Stats().acked << ", resent " << dexp.Stats().resent << ", pending "
      << dexp.Stats().pending << ", on node " << cluster.NodeOf(conn) << " (killed " << victim
      << "), connected " << conn.Connected();
  ASSERT_TRUE(tests::ClosedWithin(dexp.Done()));
  Error result = dexp.Wait();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(problems->size(), 0u);
  EXPECT_NE(cluster.NodeOf(conn), victim);

  EXPECT_TRUE(tests::ReachesDespiteStalls(
      [&] { return static_cast<uint64_t>(durableSink->size()); }, kCount, kElection))
      << durableSink->size() << " of " << kCount << "; import received " << dimp.Stats().received
      << ", acked " << dimp.Stats().acked << ", redelivered " << dimp.Stats().redelivered << "; "
      << ConsumerState(conn, "TRIPLE", "reader");
  endDurable();
  ASSERT_TRUE(tests::ClosedWithin(dimp.Ended()));
  ASSERT_TRUE(Eventually([&] { return durableSink->closed.load(); }));
  std::vector<uint64_t> got = durableSink->snapshot();
  EXPECT_TRUE(tests::NoDuplicates(got)) << "a message reached the durable subscriber twice";
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == Range(0, kCount)) << got.size() << " messages";

  // The core pair: at most once, in order; what the export held while the
  // link was down is sent after it (replayDelay 0), what did not fit was
  // reported, and only what was on the wire when the node died is lost
  // unreported: at most what had been handed to the client just before.
  ASSERT_TRUE(tests::ClosedWithin(cexp.Done()));
  (void)cexp.Wait();
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  endCore();
  ASSERT_TRUE(tests::ClosedWithin(cimp.Ended()));
  std::vector<uint64_t> core = coreSink->snapshot();
  EXPECT_TRUE(std::is_sorted(core.begin(), core.end())) << "the core stream came out of order";
  EXPECT_TRUE(tests::NoDuplicates(core));
  nats::ExportStats es = cexp.Stats();
  EXPECT_EQ(es.notSent, coreProblems->count(nats::ErrNotSent))
      << "a message not sent went unreported";
  EXPECT_FALSE(core.empty());
  EXPECT_EQ(core.back(), kCount - 1) << "the core pair did not go on after the failover";
}

}  // namespace
