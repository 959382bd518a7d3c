// Durable mode against a real nats-server with JetStream: a server restart
// mid-stream loses nothing and stores nothing twice; an importer killed
// mid-stream gets, on the same durable consumer, what it had not finished.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
using tests::NoDuplicates;
using tests::Problems;
using tests::Range;
using tests::Reaches;
using tests::ReadStream;
using tests::Record;
using tests::Resilient;
using tests::Sink;
using tests::StoredMessages;

TEST(NatsJetStream, ServerRestartMidStreamLosesNothingAndStoresNothingTwice) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto down = std::make_shared<std::atomic<bool>>(false);
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient(down));
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"SEQ", {"seq.>"}}));

  auto problems = std::make_shared<Problems>();
  nats::DurableExportOptions eo;
  eo.onError = Record(problems);
  eo.window = 256;
  eo.ackTimeout = std::chrono::milliseconds(300);
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<uint64_t>(
      ctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); }));
  auto [exp, eerr] =
      nats::NewDurableExport(conn, *topic, "seq.one", nats::TrivialCodec<uint64_t>(), eo);
  ASSERT_FALSE(eerr) << eerr.message();
  ASSERT_TRUE(Eventually([&] { return subscribed->load(); }));

  constexpr uint64_t kCount = 20'000;
  for (uint64_t i = 0; i < kCount / 2; ++i) ASSERT_FALSE(topic->Publish(i));
  // Kill it with messages in flight (or, on a fast machine, just after).
  ASSERT_TRUE(Eventually([&] { return exp.Stats().acked >= kCount / 8; }));
  server.Kill();
  ASSERT_TRUE(Eventually([&] { return down->load(); }));
  for (uint64_t i = kCount / 2; i < kCount; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(server.Restart()) << server.Why();
  cancel();
  ASSERT_TRUE(Reaches([&] { return exp.Stats().acked; }, kCount));
  ASSERT_TRUE(tests::ClosedWithin(exp.Done()));
  Error result = exp.Wait();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(exp.Stats().notSent, 0u);
  EXPECT_EQ(problems->size(), 0u);

  ASSERT_TRUE(Eventually([&] { return StoredMessages(conn, "SEQ") == int64_t{kCount}; }))
      << "stored " << StoredMessages(conn, "SEQ") << " messages, not " << kCount;
  std::vector<uint64_t> got = ReadStream(conn, "SEQ", "reader", kCount);
  ASSERT_EQ(got.size(), kCount);
  EXPECT_TRUE(NoDuplicates(got));
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == Range(0, kCount));
}

TEST(NatsJetStream, ImporterKilledMidStreamGetsWhatItHadNotFinished) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"WORK", {"work"}}));

  constexpr uint64_t kCount = 20'000;
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "work", Range(0, kCount), nats::TrivialCodec<uint64_t>()));

  const std::string out1 = (server.Dir() / "run1.bin").string();
  const std::string out2 = (server.Dir() / "run2.bin").string();
  {
    tests::Child peer;
    ASSERT_TRUE(peer.Start({TAVRIN_NATS_PEER, "durable", server.Url(), "WORK", "worker", out1},
                           (server.Dir() / "peer.err").string()));
    ASSERT_TRUE(peer.ReadUntil("ready"));
    ASSERT_TRUE(Eventually([&] { return tests::ReadValues(out1).size() >= kCount / 4; }));
    peer.Kill();  // SIGKILL: no drain, no last acknowledgements
  }
  std::vector<uint64_t> first = tests::ReadValues(out1);
  ASSERT_LT(first.size(), kCount) << "the first importer finished before it was killed";

  tests::Child peer;
  ASSERT_TRUE(peer.Start({TAVRIN_NATS_PEER, "durable", server.Url(), "WORK", "worker", out2},
                         (server.Dir() / "peer.err").string()));
  ASSERT_TRUE(peer.ReadUntil("ready"));
  auto covered = [&] {
    std::set<uint64_t> all(first.begin(), first.end());
    for (uint64_t v : tests::ReadValues(out2)) all.insert(v);
    return static_cast<uint64_t>(all.size());
  };
  ASSERT_TRUE(Reaches(covered, kCount)) << "messages the first importer had not finished were lost";
  peer.CloseStdin();
  ASSERT_TRUE(peer.ReadUntil("done " + std::to_string(tests::ReadValues(out2).size())));
  EXPECT_EQ(peer.Wait(), 0);

  std::vector<uint64_t> second = tests::ReadValues(out2);
  EXPECT_TRUE(NoDuplicates(first)) << "the first importer saw a message twice";
  EXPECT_TRUE(NoDuplicates(second)) << "the second importer saw a message twice";
  // Only what the first had delivered without its acknowledgement reaching
  // the server comes again: at most the consumer's window of unacknowledged
  // messages.
  std::set<uint64_t> one(first.begin(), first.end());
  std::size_t again = static_cast<std::size_t>(
      std::count_if(second.begin(), second.end(), [&](uint64_t v) { return one.count(v) > 0; }));
  EXPECT_LE(again, std::size_t{4096} + 1);
  EXPECT_EQ(first.size() + second.size() - again, kCount);
}

TEST(NatsJetStream, UndecodableIsReportedOnceAndNeverRedelivered) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"MIXED", {"mixed"}}));
  auto word = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };

  auto send = [&](const std::vector<std::string>& payloads) {
    tests::StoreAll(conn, "mixed", payloads, nats::StringCodec());
  };
  ASSERT_NO_FATAL_FAILURE(send({word(1), "junk", word(2), word(3)}));

  auto problems = std::make_shared<Problems>();
  auto runImport = [&](uint64_t want, nats::DurableImportStats* stats) {
    nats::DurableImportOptions<uint64_t> io;
    io.onError = Record(problems);
    return ReadStream(conn, "MIXED", "mixed", want, stats, std::move(io));
  };

  nats::DurableImportStats s1;
  EXPECT_EQ(runImport(3, &s1), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(s1.undecodable, 1u);
  EXPECT_EQ(s1.acked, 3u) << "the last message must be acknowledged when the topic closes";
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_EQ(problems->count(nats::ErrUndecodable), 1u);
  EXPECT_EQ(problems->sizes[0], 4u);

  // The same consumer again: only what came since, nothing redelivered.
  ASSERT_NO_FATAL_FAILURE(send({word(4)}));
  nats::DurableImportStats s2;
  EXPECT_EQ(runImport(1, &s2), (std::vector<uint64_t>{4}));
  EXPECT_EQ(s2.undecodable, 0u);
  EXPECT_EQ(problems->size(), 1u);
}

// A consumer that exists with another configuration is read as it is, from
// where it was: one made for push delivery (as this library's earlier
// versions made them), and a pull consumer whose limits are below the
// import's own requests (the server refuses a request for more than it
// allows).
TEST(NatsJetStream, AConsumerMadeEarlierIsReadAsItIsFromWhereItWas) {
  struct Case {
    const char* name;
    const char* deliverSubject;  // null: a pull consumer
    int64_t maxAckPending, maxRequestBatch;
  };
  const Case cases[] = {{"made for push delivery", "_old.deliver", 0, 0},
                        {"pull, with lower limits", nullptr, 8, 4}};
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = "OLD" + std::to_string(n), subject = "old" + std::to_string(n);
    ++n;
    ASSERT_FALSE(nats::EnsureStream(conn, {stream, {subject}}));
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, conn.Native(), nullptr), NATS_OK);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = "earlier";
    cc.DeliverSubject = c.deliverSubject;
    cc.AckPolicy = js_AckExplicit;
    cc.MaxAckPending = c.maxAckPending;
    cc.MaxRequestBatch = c.maxRequestBatch;
    jsConsumerInfo* ci = nullptr;
    natsStatus made = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, nullptr);
    if (ci) jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    ASSERT_EQ(made, NATS_OK);

    ASSERT_NO_FATAL_FAILURE(
        tests::StoreAll(conn, subject, Range(0, 20), nats::TrivialCodec<uint64_t>()));
    nats::DurableImportStats s;
    EXPECT_EQ(ReadStream(conn, stream, "earlier", 20, &s), Range(0, 20));
    EXPECT_EQ(s.acked, 20u);
    ASSERT_NO_FATAL_FAILURE(
        tests::StoreAll(conn, subject, Range(20, 25), nats::TrivialCodec<uint64_t>()));
    EXPECT_EQ(ReadStream(conn, stream, "earlier", 5), Range(20, 25));
  }
}

// An import asks the server for messages with requests that expire: one
// left idle for longer than a request lives still gets what comes later.
TEST(NatsJetStream, ImportIdleLongerThanARequestLivesGetsWhatComesLater) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"IDLE", {"idle"}}));
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> io;
  io.subscribers = {Sink<uint64_t>::Into(sink)};
  auto [imp, err] = nats::NewDurableImport<uint64_t>(conn, ctx, "IDLE", "idle",
                                                     nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(err) << err.message();
  std::this_thread::sleep_for(std::chrono::seconds(6));  // requests live 5 s
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "idle", Range(0, 3), nats::TrivialCodec<uint64_t>()));
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, 3));
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_EQ(sink->snapshot(), Range(0, 3));
}

}  // namespace

namespace {

// A message still on the topic when the server sends it again (its ack wait
// ran out) is delivered once; the later delivery is the one acknowledged.
TEST(NatsJetStream, RedeliveryOfAMessageOnTheTopicIsDeliveredOnce) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"AGAIN", {"again"}}));
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "again", Range(1, 4), nats::TrivialCodec<uint64_t>()));

  struct Got {
    std::mutex mu;
    std::vector<uint64_t> values;
    std::atomic<bool> release{false};
    std::atomic<bool> closed{false};
  };
  auto got = std::make_shared<Got>();
  auto problems = std::make_shared<Problems>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> io;
  io.onError = Record(problems);
  io.ackWait = std::chrono::milliseconds(300);
  io.topic = {WithOnClose([got] { got->closed.store(true); })};
  io.subscribers = {[got](uint64_t v) {
    // Holds the first message until the server has sent something again.
    while (!got->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(got->mu);
    got->values.push_back(v);
    return true;
  }};
  auto [imp, err] = nats::NewDurableImport<uint64_t>(conn, ctx, "AGAIN", "again",
                                                     nats::TrivialCodec<uint64_t>(), io);
  if (err) got->release.store(true);
  ASSERT_FALSE(err) << err.message();
  bool redelivered = Eventually([&] { return imp.Stats().redelivered >= 1; });
  got->release.store(true);
  EXPECT_TRUE(redelivered) << "the server never sent a message again";
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(got->mu);
    return got->values.size() >= 3;
  }));
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_TRUE(Eventually([&] { return got->closed.load(); }));
  nats::DurableImportStats s = imp.Stats();
  EXPECT_EQ(s.received, 3u);
  EXPECT_EQ(s.acked, 3u);
  EXPECT_EQ(s.undecodable, 0u);
  EXPECT_EQ(problems->size(), 0u) << "no error for a redelivery";
  std::lock_guard lock(got->mu);
  EXPECT_EQ(got->values, (std::vector<uint64_t>{1, 2, 3}));
}

// The durable import reads each message's stream sequence, delivery
// sequence and delivery count from its reply subject; any form it does not
// know must give zeros (the client's parser then decides), never a wrong
// number, which would drop a message as a redelivery or let a duplicate
// through.
TEST(NatsDurableImportParts, ReplySubjectIsReadOrRefusedWhole) {
  struct Case {
    const char* reply;
    uint64_t stream, consumer, delivered;
  };
  for (const Case& c : {
           Case{"$JS.ACK.ORDERS.billing.1.42.40.1700000000000000000.7", 42, 40, 1},
           Case{"$JS.ACK.S.d.3.18446744073709551615.1.1.0", 18446744073709551615ull, 1, 3},
           Case{"$JS.ACK.S.d.3.18446744073709551616.1.1.0", 0, 0, 0},             // overflows
           Case{"$JS.ACK.S.d.99999999999999999999.5.1.1.0", 0, 0, 0},             // overflows
           Case{"$JS.ACK.S.d.1.0.1.1.0", 0, 0, 0},                                // no sequence 0
           Case{"$JS.ACK.hub.ACCHASH.ORDERS.billing.1.42.40.17.7.tok", 0, 0, 0},  // domain form
           Case{"$JS.ACK.ORDERS.billing.1.42.40.17", 0, 0, 0},                    // too few tokens
           Case{"$JS.ACK.ORDERS.billing.1.4x.40.17.7", 0, 0, 0},
           Case{"$JS.ACK.ORDERS.billing.1.-4.40.17.7", 0, 0, 0},
           Case{"$JS.ACK.ORDERS.billing.1..40.17.7", 0, 0, 0},
           Case{"$JS.ACK.ORDERS.billing.1.42.40.17.7.", 0, 0, 0},
           Case{"$JS.ACK..billing.1.42.40.17.7", 0, 0, 0},
           Case{"$JS.NAK.ORDERS.billing.1.42.40.17.7", 0, 0, 0},
           Case{"$JS.ACK.", 0, 0, 0},
           Case{"_INBOX.abc", 0, 0, 0},
           Case{"", 0, 0, 0},
       }) {
    nats::internal::AckReply r = nats::internal::ParseAckReply(c.reply);
    EXPECT_EQ(r.stream, c.stream) << c.reply;
    EXPECT_EQ(r.consumer, c.consumer) << c.reply;
    EXPECT_EQ(r.delivered, c.delivered) << c.reply;
    EXPECT_EQ(nats::internal::StreamSeqOfReply(c.reply), c.stream) << c.reply;
  }
}

// The finished sequences, as runs, against std::set: runs added out of
// order, overlapping, touching and at the ends of the 64-bit range; a
// lookup left wrong by a merge shows as a sequence lost or kept.
TEST(NatsDurableImportParts, SequenceRunsAgreeWithStdSet) {
  nats::internal::SeqRuns runs;
  std::set<uint64_t> want;
  uint64_t x = 88172645463325252ull;  // xorshift: the same run each time
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 20'000; ++round) {
    uint64_t first = 1 + next() % 3000, last = first + next() % (round % 5 == 0 ? 40 : 2);
    runs.insert(first, last);
    for (uint64_t k = first; k <= last; ++k) want.insert(k);
    uint64_t probe = next() % 3100;
    ASSERT_EQ(runs.contains(probe), want.count(probe) == 1)
        << "round " << round << " key " << probe;
  }
  for (uint64_t k = 0; k < 3100; ++k) ASSERT_EQ(runs.contains(k), want.count(k) == 1) << k;
  std::size_t expectedRuns = 0;
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (it == want.begin() || *std::prev(it) + 1 != *it) ++expectedRuns;
  }
  EXPECT_EQ(runs.runs(), expectedRuns) << "touching runs were not joined";

  nats::internal::SeqRuns edges;
  edges.insert(UINT64_MAX - 1, UINT64_MAX);
  edges.insert(5, UINT64_MAX - 2);
  edges.insert(0, 4);
  EXPECT_EQ(edges.runs(), 1u);
  EXPECT_TRUE(edges.contains(0) && edges.contains(UINT64_MAX) && edges.contains(1u << 20));
  nats::internal::SeqRuns stream;  // a stream read in order stays one run
  for (uint64_t k = 1; k <= 100'000; ++k) stream.insert(k);
  EXPECT_EQ(stream.runs(), 1u);
  EXPECT_FALSE(stream.contains(100'001));
}

// The sets of sequences in flight and finished, against std::set through
// inserts and erases that make long probe runs wrap around the array's end
// and grow it: a slot left wrong by a deletion shows as a key lost or kept.
TEST(NatsDurableImportParts, SequenceSetAgreesWithStdSet) {
  nats::internal::SeqSet set;
  std::set<uint64_t> want;
  uint64_t x = 88172645463325252ull;  // xorshift: the same run each time
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 200'000; ++round) {
    // Keys from a small range collide often; from a sliding window they
    // arrive as a stream's sequences do.
    uint64_t k = round % 2 ? 1 + next() % 97 : 1 + static_cast<uint64_t>(round / 4) + next() % 64;
    if (next() % 3 == 0) {
      set.erase(k);
      want.erase(k);
    } else {
      set.insert(k);
      want.insert(k);
    }
    ASSERT_EQ(set.size(), want.size()) << "round " << round;
    uint64_t probe = 1 + next() % (static_cast<uint64_t>(round / 4) + 160);
    ASSERT_EQ(set.contains(probe), want.count(probe) == 1) << "round " << round << " key " << probe;
  }
  for (uint64_t k : want) EXPECT_TRUE(set.contains(k)) << k;
}

}  // namespace

namespace {

struct EndTheTask : kit::TaskExit {};

// A subscriber ends the delivery task at message 300 of 2,000 (the topic
// closes and drops what it held). The import acknowledges only what every
// subscriber was given and hands back to the server what it held, so a
// second importer on the same consumer gets exactly messages 300 to 1,999:
// those at once, the ones the server had on their way to the first import
// once the consumer's ack wait (one second here) has passed.
TEST(NatsJetStream, SubscriberEndingTheTopicLeavesTheRestToTheNextImporter) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"FAIL", {"fail"}}));
  constexpr uint64_t kCount = 2'000, kFailAt = 300;
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "fail", Range(0, kCount), nats::TrivialCodec<uint64_t>()));

  auto sink = std::make_shared<Sink<uint64_t>>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  nats::DurableImportOptions<uint64_t> io;
  io.ackWait = std::chrono::seconds(1);
  io.topic = {WithOnClose([sink] { sink->closed.store(true); })};
  io.subscribers = {[failed](uint64_t v) {
                      if (v == kFailAt) {
                        failed->store(true);
                        throw EndTheTask{};
                      }
                      return true;
                    },
                    Sink<uint64_t>::Into(sink)};
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, err] =
      nats::NewDurableImport<uint64_t>(conn, ctx, "FAIL", "d", nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(Eventually([&] { return failed->load() && sink->closed.load(); }));
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_EQ(sink->snapshot(), Range(0, kFailAt));
  EXPECT_EQ(imp.Stats().acked, kFailAt);

  // Another connection, as another process would have; the same ack wait
  // (an import sets the consumer's).
  auto [next, nerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(nerr) << nerr.message();
  nats::DurableImportOptions<uint64_t> again;
  again.ackWait = io.ackWait;
  std::vector<uint64_t> rest = ReadStream(next, "FAIL", "d", kCount - kFailAt, nullptr, again);
  std::sort(rest.begin(), rest.end());
  std::vector<uint64_t> want = Range(kFailAt, kCount), missing;
  std::set_difference(want.begin(), want.end(), rest.begin(), rest.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(rest == want) << rest.size() << " messages; " << missing.size()
                            << " acknowledged but never delivered, from "
                            << (missing.empty() ? 0 : missing.front());
}

// The server dies under a running durable import (SIGKILL: its last
// acknowledgements are not on disk; SIGTERM: a clean shutdown) and comes
// back: the consumer's state may go back by thousands of messages, and
// every one it sends again is recognised. Nothing is lost and no message
// reaches the subscriber twice. The consumer lets only 64 wait for an
// acknowledgement, far fewer than the server sends again.
TEST(NatsJetStream, ServerRestartUnderAnImportDeliversEachMessageOnce) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    NatsServer server;
    if (!server.Start()) GTEST_SKIP() << server.Why();
    auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
    ASSERT_FALSE(cerr) << cerr.message();
    ASSERT_FALSE(nats::EnsureStream(conn, {"BACK", {"back"}}));
    constexpr uint64_t kCount = 20'000, kHoldAt = 12'000;
    ASSERT_NO_FATAL_FAILURE(
        tests::StoreAll(conn, "back", Range(0, kCount), nats::TrivialCodec<uint64_t>()));

    auto sink = std::make_shared<Sink<uint64_t>>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    nats::DurableImportOptions<uint64_t> io;
    io.maxAckPending = 64;
    io.ackWait = std::chrono::milliseconds(1000);
    io.topic = {WithOnClose([sink] { sink->closed.store(true); })};
    io.subscribers = {[held, release](uint64_t v) {
                        if (v == kHoldAt) {
                          held->store(true);
                          (void)Eventually([&] { return release->load(); });
                        }
                        return true;
                      },
                      Sink<uint64_t>::Into(sink)};
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    auto [imp, err] = nats::NewDurableImport<uint64_t>(conn, ctx, "BACK", "d",
                                                       nats::TrivialCodec<uint64_t>(), io);
    if (err) release->store(true);
    ASSERT_FALSE(err) << err.message();
    // Everything before kHoldAt is finished and its acknowledgement sent.
    bool reached = Eventually([&] { return held->load(); });
    if (sig == SIGKILL) {
      server.Kill();
    } else {
      server.Stop();
    }
    ASSERT_TRUE(server.Restart()) << server.Why();
    release->store(true);
    ASSERT_TRUE(reached);
    EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, kCount))
        << "delivered " << sink->size();
    // Let redeliveries in flight arrive before looking for duplicates.
    ASSERT_FALSE(conn.Flush(tests::kPatience));
    cancel();
    ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
    ASSERT_TRUE(Eventually([&] { return sink->closed.load(); }));
    std::vector<uint64_t> got = sink->snapshot();
    EXPECT_TRUE(NoDuplicates(got)) << "a message reached the subscriber twice";
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == Range(0, kCount)) << got.size() << " messages";
  }
}

// A message whose payload fits the server's maximum but not with the
// message-id header is refused at once as oversized, never sent and
// resent until the finish timeout.
TEST(NatsJetStream, MessageTooLargeWithItsHeaderIsReportedOversizedAtOnce) {
  NatsServer server;
  if (!server.StartWithConfig("max_payload: 1024\n")) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_EQ(conn.MaxPayload(), 1024u);
  ASSERT_FALSE(nats::EnsureStream(conn, {"BIG", {"big"}}));

  auto problems = std::make_shared<Problems>();
  nats::DurableExportOptions eo;
  eo.onError = Record(problems);
  eo.finishTimeout = std::chrono::seconds(60);  // a resent message would hold Wait this long
  auto topic = NewSyncTopic<std::string>();
  auto [exp, err] = nats::NewDurableExport(conn, *topic, "big", nats::StringCodec(), eo);
  ASSERT_FALSE(err) << err.message();
  for (std::size_t size :
       {std::size_t{10}, std::size_t{1020}, std::size_t{1024}, std::size_t{20}}) {
    ASSERT_FALSE(topic->Publish(std::string(size, 'x')));
  }
  topic.reset();
  ASSERT_TRUE(tests::ClosedWithin(exp.Done())) << "finishing waited for a message never stored";
  EXPECT_FALSE(exp.Wait());
  EXPECT_EQ(problems->count(nats::ErrOversized), 2u);
  EXPECT_EQ(problems->count(nats::ErrNotSent), 0u);
  EXPECT_EQ(exp.Stats().skipped, 2u);
  EXPECT_EQ(StoredMessages(conn, "BIG"), 2);
}

// Names the server would not take as given are refused at the call: a NUL
// would cut the name short and name another consumer.
TEST(NatsJetStream, StreamAndConsumerNamesTheServerWouldNotTakeAreRefused) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"NAMES", {"names"}}));
  const std::string bad[] = {
      std::string("d\0x", 3), "", "a.b", "a*", "a>", "a b", "a\tb", "a/b", "a\\b", "a\x7f", "a\x01",
      std::string(256, 'n')};
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  for (const std::string& name : bad) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto [imp, err] =
        nats::NewDurableImport<uint64_t>(conn, ctx, "NAMES", name, nats::TrivialCodec<uint64_t>());
    EXPECT_TRUE(kit::Is(err, nats::ErrBadSubject)) << err.message();
    EXPECT_FALSE(imp);
    auto [imp2, err2] =
        nats::NewDurableImport<uint64_t>(conn, ctx, name, "d", nats::TrivialCodec<uint64_t>());
    EXPECT_TRUE(kit::Is(err2, nats::ErrBadSubject)) << err2.message();
    Error e = nats::EnsureStream(conn, {name, {"other"}});
    EXPECT_TRUE(kit::Is(e, nats::ErrBadSubject)) << e.message();
  }
  std::vector<nats::DurableImport<uint64_t>> good;
  for (const std::string& name :
       {std::string("d"), std::string("Billing-2"), std::string(255, 'n')}) {
    auto [imp, err] =
        nats::NewDurableImport<uint64_t>(conn, ctx, "NAMES", name, nats::TrivialCodec<uint64_t>());
    EXPECT_FALSE(err) << name << ": " << err.message();
    if (imp) good.push_back(imp);
  }
  cancel();
  for (const auto& imp : good) EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
}

}  // namespace

namespace {

// A message id the caller derives from the message: an exporter that
// restarts and sends the same messages again (here a second export on
// another connection) has them stored once. An id the server could not
// carry is reported and the message skipped. And the size check counts the
// header exactly: a message that fits with its header to the byte is
// stored, one byte more is refused.
TEST(NatsJetStream, CallerGivenMessageIdsStoreARepeatedSendOnce) {
  NatsServer server;
  if (!server.StartWithConfig("max_payload: 1024\n")) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"IDS", {"ids"}}));

  // The id is the message's first 8 bytes: "order-NN".
  auto problems = std::make_shared<Problems>();
  nats::DurableExportOptions eo;
  eo.onError = Record(problems);
  eo.messageId = [](std::string_view bytes) { return std::string(bytes.substr(0, 8)); };
  auto order = [](int n, std::size_t size) {
    std::string s = "order-" + std::to_string(10 + n);
    s.resize(size, '.');
    return s;
  };
  const std::size_t header = 10 + 13 + 8 + 2 + 2;  // the header with an 8-byte id
  std::vector<std::string> first = {order(0, 8), order(1, 100), order(2, 1024 - header)};
  ASSERT_NO_FATAL_FAILURE(tests::StoreAll(conn, "ids", first, nats::StringCodec(), eo));
  EXPECT_EQ(StoredMessages(conn, "IDS"), 3);

  auto [again, aerr] = nats::Connect(server.Url(), Resilient());
  ASSERT_FALSE(aerr) << aerr.message();
  std::vector<std::string> second = {order(1, 100), order(2, 1024 - header), order(3, 8),
                                     order(4, 1024 - header + 1)};
  ASSERT_NO_FATAL_FAILURE(tests::StoreAll(again, "ids", second, nats::StringCodec(), eo));
  EXPECT_EQ(StoredMessages(conn, "IDS"), 4) << "a message sent again was stored twice";
  EXPECT_EQ(problems->count(nats::ErrOversized), 1u);

  eo.messageId = [](std::string_view bytes) { return std::string(bytes); };
  ASSERT_NO_FATAL_FAILURE(tests::StoreAll(conn, "ids", std::vector<std::string>{"ok", "a\r\nb", ""},
                                          nats::StringCodec(), eo));
  EXPECT_EQ(problems->count(nats::ErrBadSubject), 2u) << "ids with CR LF, or empty, were sent";
  EXPECT_EQ(StoredMessages(conn, "IDS"), 5);
}

}  // namespace

namespace {

// The durable export's reading of the server's answers: only a stored
// message (or a recognised duplicate) on a reply subject of its own with a
// well-formed number counts; an error, a foreign subject or a malformed
// number leaves the message to be resent, never acknowledges another.
TEST(NatsDurableExportParts, StoredAcknowledgementIsReadOrRefusedWhole) {
  struct Case {
    const char* subject;
    const char* body;
    uint64_t seq;
  };
  const std::string_view prefix = "_INBOX.abc.";
  for (const Case& c : {
           Case{"_INBOX.abc.7", R"({"stream":"S","seq":12})", 7},
           Case{"_INBOX.abc.7", R"({"stream":"S","seq":12,"duplicate":true})", 7},
           Case{"_INBOX.abc.18446744073709551615", R"({"stream":"S","seq":1})",
                18446744073709551615ull},
           Case{"_INBOX.abc.18446744073709551616", R"({"stream":"S","seq":1})", 0},
           Case{"_INBOX.abc.7", R"({"error":{"code":503,"description":"no stream"}})", 0},
           Case{"_INBOX.abc.7", R"({"stream":"S","seq":0})", 0},
           Case{"_INBOX.abc.7", R"({"stream":"S"})", 0},
           Case{"_INBOX.abc.7", "", 0},
           Case{"_INBOX.abc.7x", R"({"stream":"S","seq":12})", 0},
           Case{"_INBOX.abc.-7", R"({"stream":"S","seq":12})", 0},
           Case{"_INBOX.abc.0", R"({"stream":"S","seq":12})", 0},
           Case{"_INBOX.abc.07", R"({"stream":"S","seq":12})", 0},  // found by fuzz_stored_ack
           Case{"_INBOX.abc.", R"({"stream":"S","seq":12})", 0},
           Case{"_INBOX.xyz.7", R"({"stream":"S","seq":12})", 0},
           Case{"", R"({"stream":"S","seq":12})", 0},
       }) {
    EXPECT_EQ(nats::internal::StoredAck(c.subject, prefix, c.body), c.seq)
        << c.subject << " " << c.body;
  }
}

}  // namespace
