// Exports and imports against a real nats-server: across processes, through
// a server that dies mid-stream, and with bad input.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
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
using tests::Problems;
using tests::Range;
using tests::Reaches;
using tests::Record;

using tests::Sink;

// The options are taken by value, so the added onClose never reaches the caller's copy, and it is
// appended after whatever topic options the caller set. A failed import is returned untouched:
// Topic() is used only when the error is empty. Both callbacks share ownership of the sink, which
// can therefore outlive the test's own pointer. The sink subscribes only after NewImport returns,
// so tests must publish after this call, usually with a Flush in between.
template <class T>
std::pair<nats::Import<T>, Error> ImportInto(const nats::Connection& conn, kit::Context ctx,
                                             const std::string& subject, nats::Codec<T> codec,
                                             const std::shared_ptr<Sink<T>>& sink,
                                             nats::ImportOptions o = {}) {
  o.topic.push_back(WithOnClose([sink] { sink->closed.store(true); }));
  auto r = nats::NewImport<T>(conn, std::move(ctx), subject, std::move(codec), o);
  if (!r.second) {
    (void)r.first.Topic()->Subscribe(Sink<T>::Into(sink));
  }
  return r;
}

// The test peer in another process, importing `subject`.
class Peer {
 public:
  // The chain stops at the first failure, so started_ is true only when the child was launched and
  // has printed "ready". Until then the peer may have no subscription, and messages published to
  // its subject could be missed. The result file is named after the subject and lives in the
  // server's directory, so two peers on one server need different subjects.
  Peer(const NatsServer& server, const std::string& subject)
      : out_((server.Dir() / ("peer-" + subject + ".bin")).string()) {
    started_ = child_.Start({TAVRIN_NATS_PEER, "import", server.Url(), subject, out_},
                            (server.Dir() / "peer.err").string()) &&
               child_.ReadUntil("ready");
  }
  bool Started() const noexcept { return started_; }

  // The number delivered so far.
  std::optional<uint64_t> Count() {
    // A question over the child's stdin, answered on its stdout. Lines that are not an answer are
    // read and thrown away, so a notice such as "resubscribed" is lost to a later ReadUntil if
    // Count() runs in between. The prefix is six characters long, hence substr(6): "count 5000"
    // gives 5000. A failed write or the end of the output gives nullopt.
    if (!child_.WriteLine("count")) return std::nullopt;
    while (auto line = child_.ReadLine()) {
      if (line->rfind("count ", 0) == 0) return std::stoull(line->substr(6));
    }
    return std::nullopt;
  }

  bool ReadUntil(const std::string& line) { return child_.ReadUntil(line); }

  // Stops the import (it drains) and returns what its topic delivered.
  std::optional<std::vector<uint64_t>> Stop() {
    // Closing stdin is what tells the child to stop, so neither Count() nor a second Stop() can
    // follow. The values come from the file and not from the pipe; the file is read only after
    // "done" was seen and the process exited with 0, when it has been written in full. Any other
    // ending gives nullopt, which keeps a crashed peer apart from one that received nothing.
    child_.CloseStdin();
    bool done = false;
    while (auto line = child_.ReadLine()) {
      if (line->rfind("done ", 0) == 0) {
        done = true;
        break;
      }
    }
    if (!done || child_.Wait() != 0) return std::nullopt;
    return tests::ReadValues(out_);
  }

 private:
  std::string out_;
  tests::Child child_;
  bool started_ = false;
};

// An AsyncTopic of sequence numbers with an export on it, ready to publish.
struct ExportedTopic {
  std::shared_ptr<AsyncTopic<uint64_t>> topic;
  // Cancels the context the topic was built with. That ends the topic, and the export on it then
  // finishes and closes Done(); the tests call it after their last Publish.
  kit::CancelFunc close;
  nats::Export exp;
  // Set when NewExport fails or when its subscription does not show up in time; the other fields
  // may be used only if this is empty.
  Error err;
};

// Returns only once the topic has announced a subscriber, so the first Publish of a test cannot
// run ahead of the export and leave the counts short. The flag is shared with the onSubscribe
// callback because the topic, which holds that callback, lives on after this function.
ExportedTopic ExportSequence(const nats::Connection& conn, const std::string& subject,
                             nats::ExportOptions o = {}) {
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  ExportedTopic t{NewAsyncTopic<uint64_t>(
                      ctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); })),
                  cancel,
                  {},
                  {}};
  // The topic has to exist before it can be exported, so the struct is built with an empty export
  // and error, and both are filled in here.
  std::tie(t.exp, t.err) =
      nats::NewExport(conn, *t.topic, subject, nats::TrivialCodec<uint64_t>(), std::move(o));
  if (!t.err && !Eventually([&] { return subscribed->load(); })) {
    t.err = kit::New("the export's subscription was never registered");
  }
  return t;
}

TEST(NatsBridge, RoundTripThroughAnotherProcessInOrderExactlyOnce) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  Peer peer(server, "seq.rt");
  ASSERT_TRUE(peer.Started()) << "the peer did not start";

  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto problems = std::make_shared<Problems>();
  nats::ExportOptions eo;
  eo.onError = Record(problems);
  ExportedTopic t = ExportSequence(conn, "seq.rt", eo);
  ASSERT_FALSE(t.err) << t.err.message();

  constexpr uint64_t kCount = 100'000;
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(t.topic->Publish(i));
  // Closing comes straight after the last Publish, while much of the stream may still be queued.
  // The checks below therefore also show that closing the topic drains it instead of cutting it
  // off.
  t.close();
  ASSERT_TRUE(Reaches([&] { return t.exp.Stats().sent; }, kCount));
  ASSERT_TRUE(tests::ClosedWithin(t.exp.Done())) << "the export never finished";
  Error result = t.exp.Wait();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(problems->size(), 0u);

  // The peer is stopped only after the export has finished; stopped earlier, it could drain before
  // the end of the stream reached it.
  auto got = peer.Stop();
  ASSERT_TRUE(got) << "the peer failed";
  ASSERT_EQ(got->size(), kCount);
  EXPECT_TRUE(*got == Range(0, kCount)) << "out of order or duplicated";
}

TEST(NatsBridge, ServerKilledMidStreamDeliversWhatFitAndReportsTheRest) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  Peer peer(server, "seq.kill");
  ASSERT_TRUE(peer.Started()) << "the peer did not start";

  // The stream in numbers: 0 to 4999 go out before the kill; 5000 to 7999 are published while the
  // server is down, of which 5000 to 5999 fit the buffer and 6000 to 7999 do not; 8000 to 9999
  // follow the restart. The peer should end up with 8000 values and one gap of 2000.
  constexpr uint64_t kBefore = 5'000, kDown = 3'000, kFit = 1'000, kAfter = 2'000;
  auto down = std::make_shared<std::atomic<bool>>(false);
  nats::ConnectionOptions co;
  // The client has to keep trying until the server is back, unlike in the next test, which allows
  // one attempt so that the connection closes for good.
  co.reconnectAttempts = -1;
  co.reconnectWait = std::chrono::milliseconds(20);
  // Room for 1000 payloads of 8 bytes, 8000 bytes in all. The exact checks on held and notSent
  // below depend on this product, so a change of message type or of kFit must keep the two in
  // step.
  co.reconnectBufferBytes = kFit * sizeof(uint64_t);
  co.onDisconnected = [down] { down->store(true); };
  auto [conn, cerr] = nats::Connect(server.Url(), co);
  ASSERT_FALSE(cerr) << cerr.message();

  auto problems = std::make_shared<Problems>();
  auto peerBack = std::make_shared<std::atomic<bool>>(false);
  nats::ExportOptions eo;
  eo.onError = Record(problems);
  // No fixed delay, so the timing rests on beforeReplay. Core NATS stores nothing for a subscriber
  // that is away: a replay that reached the server before the peer had subscribed again would be
  // counted as sent and still be missing from the peer's file.
  eo.replayDelay = std::chrono::milliseconds(0);
  // Replay once the importer is known to have re-subscribed.
  eo.beforeReplay = [peerBack] { (void)Eventually([&] { return peerBack->load(); }); };
  ExportedTopic t = ExportSequence(conn, "seq.kill", eo);
  ASSERT_FALSE(t.err) << t.err.message();

  for (uint64_t i = 0; i < kBefore; ++i) ASSERT_FALSE(t.topic->Publish(i));
  // Three waits, each reaching further: the export has handed over all 5000, the server has
  // processed them, and the peer has delivered them. Without the last one, the kill could destroy
  // messages in flight that the final comparison expects.
  ASSERT_TRUE(Reaches([&] { return t.exp.Stats().sent; }, kBefore));
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  ASSERT_TRUE(Reaches([&] { return peer.Count().value_or(0); }, kBefore));

  server.Kill();
  // Publishing has to wait for the disconnect to be noticed. Before that, a message could be
  // written to the dying connection and counted as sent, which would upset the exact split between
  // held and refused.
  ASSERT_TRUE(Eventually([&] { return down->load(); })) << "the client never saw the server go";
  for (uint64_t i = kBefore; i < kBefore + kDown; ++i) ASSERT_FALSE(t.topic->Publish(i));
  ASSERT_TRUE(Reaches(
      [&] {
        // One snapshot supplies both counters, so the sum is taken at a single moment. It reaches
        // 3000 once the export has dealt with each message published during the outage; only then
        // is the split of 1000 and 2000 settled.
        nats::ExportStats s = t.exp.Stats();
        return s.held + s.notSent;
      },
      kDown));
  EXPECT_EQ(t.exp.Stats().held, kFit);
  EXPECT_EQ(t.exp.Stats().notSent, kDown - kFit);

  ASSERT_TRUE(server.Restart()) << server.Why();
  // No Count() may run between the restart and this line, because it would swallow the notice
  // waited for here.
  ASSERT_TRUE(peer.ReadUntil("resubscribed")) << "the peer did not come back";
  peerBack->store(true);
  // What was held is sent now, before anything newer.
  ASSERT_TRUE(Eventually([&] { return t.exp.Stats().held == 0; }));
  // These start at 8000 and are published only after held has dropped to 0, so they find the
  // buffer empty and notSent stays at 2000.
  for (uint64_t i = kBefore + kDown; i < kBefore + kDown + kAfter; ++i) {
    ASSERT_FALSE(t.topic->Publish(i));
  }
  t.close();
  ASSERT_TRUE(tests::ClosedWithin(t.exp.Done())) << "the export never finished";
  // A single unsent message is enough for the export to end with ErrNotSent, although the other
  // 8000 went through.
  Error result = t.exp.Wait();
  EXPECT_TRUE(kit::Is(result, nats::ErrNotSent)) << result.message();
  nats::ExportStats s = t.exp.Stats();
  EXPECT_EQ(s.notSent, kDown - kFit);
  EXPECT_EQ(s.sent, kBefore + kFit + kAfter);
  EXPECT_EQ(s.held, 0u);
  // Refused messages are reported one by one, giving 2000 reports. As the total is also 2000, no
  // other kind of problem came up.
  EXPECT_EQ(problems->count(nats::ErrNotSent), kDown - kFit);
  EXPECT_EQ(problems->size(), kDown - kFit) << "other problems were reported";

  auto got = peer.Stop();
  ASSERT_TRUE(got) << "the peer failed";
  std::vector<uint64_t> want = Range(0, kBefore + kFit);
  std::vector<uint64_t> after = Range(kBefore + kDown, kBefore + kDown + kAfter);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want) << "lost, reordered or duplicated messages";
}

TEST(NatsBridge, ConnectionClosedForGoodReportsWhatWasHeldAndEndsImports) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  struct Seen {
    std::atomic<bool> down{false}, closed{false};
  };
  auto seen = std::make_shared<Seen>();
  nats::ConnectionOptions co;
  // One attempt after 20 ms, against a server that is never restarted, makes the client give up
  // quickly and close the connection.
  co.reconnectAttempts = 1;
  co.reconnectWait = std::chrono::milliseconds(20);
  co.onDisconnected = [seen] { seen->down.store(true); };
  co.onClosed = [seen] { seen->closed.store(true); };
  auto [conn, cerr] = nats::Connect(server.Url(), co);
  ASSERT_FALSE(cerr) << cerr.message();

  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [imp, ierr] =
      ImportInto<uint64_t>(conn, kit::Background(), "gone", nats::TrivialCodec<uint64_t>(), sink);
  ASSERT_FALSE(ierr) << ierr.message();
  auto problems = std::make_shared<Problems>();
  nats::ExportOptions eo;
  eo.onError = Record(problems);
  ExportedTopic t = ExportSequence(conn, "gone", eo);
  ASSERT_FALSE(t.err) << t.err.message();

  server.Kill();
  ASSERT_TRUE(Eventually([&] { return seen->down.load(); }));
  constexpr uint64_t kHeld = 10;
  // The single reconnect attempt may already be over while these are published. The test therefore
  // does not check how many were held at any moment, only that all ten end up in notSent.
  for (uint64_t i = 0; i < kHeld; ++i) ASSERT_FALSE(t.topic->Publish(i));
  ASSERT_TRUE(Eventually([&] { return seen->closed.load(); })) << "the client never gave up";
  // The import ends with the connection, its topic closes...
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  // Polled separately from Ended(), because this flag is set by the topic's onClose, which
  // ImportInto added.
  ASSERT_TRUE(Eventually([&] { return sink->closed.load(); }));
  // ...and every message the export held is reported, none silently lost.
  ASSERT_TRUE(Reaches([&] { return t.exp.Stats().notSent; }, kHeld));
  t.close();
  ASSERT_TRUE(tests::ClosedWithin(t.exp.Done()));
  EXPECT_TRUE(kit::Is(t.exp.Wait(), nats::ErrNotSent));
  EXPECT_EQ(t.exp.Stats().held, 0u);
  EXPECT_EQ(problems->count(nats::ErrNotSent), kHeld);

  // A closed connection refuses new exports and imports at the call.
  SyncTopic<uint64_t> other;
  EXPECT_TRUE(kit::Is(nats::NewExport(conn, other, "gone", nats::TrivialCodec<uint64_t>()).second,
                      nats::ErrClosed));
  EXPECT_TRUE(kit::Is(
      nats::NewImport<uint64_t>(conn, kit::Background(), "gone", nats::TrivialCodec<uint64_t>())
          .second,
      nats::ErrClosed));
}

TEST(NatsBridge, UndecodablePayloadsAreReportedAndSkipped) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions io;
  io.onError = Record(problems);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] =
      ImportInto<uint64_t>(conn, ctx, "raw.*", nats::TrivialCodec<uint64_t>(), sink, io);
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  // Good values 1, 2, 3 around payloads of the wrong size.
  struct Raw {
    const char* subject;
    std::string bytes;
  };
  // The eight bytes of the value as they lie in memory, which is what the trivial codec reads back
  // within the same process.
  auto word = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // Too short, too long and empty, against the eight bytes expected. The bad payloads sit between
  // good ones, so 2 and 3 arrive only if the import carries on after a failure, and their order is
  // the order of the reports checked below.
  const Raw raws[] = {{"raw.a", word(1)},     {"raw.b", "abc"}, {"raw.a", word(2)},
                      {"raw.c", "123456789"}, {"raw.d", ""},    {"raw.a", word(3)}};
  for (const Raw& r : raws) {
    // Published through the C client, since an export with this codec could only produce payloads
    // of the right size.
    ASSERT_EQ(natsConnection_Publish(conn.Native(), r.subject, r.bytes.data(),
                                     static_cast<int>(r.bytes.size())),
              NATS_OK);
  }
  // The round trip makes sure the server has taken in all six messages before the import is told
  // to drain.
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  cancel();  // drains: everything the server sent is delivered, then the topic closes
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  ASSERT_TRUE(Eventually([&] { return sink->closed.load(); })) << "onClose never ran";

  EXPECT_EQ(sink->values, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(sink->lateDelivery.load()) << "a delivery came after onClose";
  EXPECT_EQ(imp.Stats().received, 3u);
  EXPECT_EQ(imp.Stats().undecodable, 3u);
  std::lock_guard lock(problems->mu);
  ASSERT_EQ(problems->errors.size(), 3u);
  // Subjects, sizes and errors are filled in step, so the same index in each describes the same
  // report. The subject is the one the message was published on, not the wildcard "raw.*".
  EXPECT_EQ(problems->subjects, (std::vector<std::string>{"raw.b", "raw.c", "raw.d"}));
  EXPECT_EQ(problems->sizes, (std::vector<std::size_t>{3, 9, 0}));
  for (const Error& e : problems->errors) EXPECT_TRUE(kit::Is(e, nats::ErrUndecodable));
}

TEST(NatsBridge, OversizedMessagesAreReportedAndSkippedFromASyncTopic) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_GT(conn.MaxPayload(), 0u);

  auto sink = std::make_shared<Sink<std::string>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] = ImportInto<std::string>(conn, ctx, "text", nats::StringCodec(), sink);
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  auto problems = std::make_shared<Problems>();
  nats::ExportOptions eo;
  eo.onError = Record(problems);
  auto topic = NewSyncTopic<std::string>();
  auto [exp, eerr] = nats::NewExport(conn, *topic, "text", nats::StringCodec(), eo);
  ASSERT_FALSE(eerr) << eerr.message();
  // One byte over the connection's limit, the smallest size that must be skipped. It is sent
  // second, so the two messages after it show that the export goes on.
  const std::string big(conn.MaxPayload() + 1, 'x');
  const std::string fits(conn.MaxPayload() - 64, 'y');
  for (const std::string& m : {std::string("first"), big, fits, std::string("last")}) {
    // Publish succeeds for the oversized message too: the publisher is not told, and the problem
    // goes to onError instead.
    EXPECT_FALSE(topic->Publish(m));
  }
  topic.reset();  // the SyncTopic lets go of the export: it finishes
  ASSERT_TRUE(tests::ClosedWithin(exp.Done())) << "the export never finished";
  // A skipped message does not make the export fail, in contrast to one that could not be sent,
  // which gives ErrNotSent.
  EXPECT_FALSE(exp.Wait());
  EXPECT_EQ(exp.Stats().sent, 3u);
  EXPECT_EQ(exp.Stats().skipped, 1u);

  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  ASSERT_TRUE(Eventually([&] { return sink->closed.load(); }));
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->values.size(), 3u);
  EXPECT_EQ(sink->values[0], "first");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of nearly the maximum
  // payload size.
  EXPECT_TRUE(sink->values[1] == fits);
  EXPECT_EQ(sink->values[2], "last");
  std::lock_guard plock(problems->mu);
  ASSERT_EQ(problems->errors.size(), 1u);
  EXPECT_TRUE(kit::Is(problems->errors[0], nats::ErrOversized)) << problems->texts[0];
  EXPECT_EQ(problems->sizes[0], big.size());
  EXPECT_EQ(problems->subjects[0], "text");
}

TEST(NatsBridge, BadSubjectsAndQueueGroupsFailAtTheCall) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  SyncTopic<std::string> topic;
  // An export needs one literal subject, so the wildcards that an import may use are refused here,
  // along with a space, an empty subject and an empty token.
  for (const char* subject : {"a.*", "a.>", "a b", "", "a..b"}) {
    auto [exp, err] = nats::NewExport(conn, topic, subject, nats::StringCodec());
    EXPECT_TRUE(kit::Is(err, nats::ErrBadSubject)) << subject;
    EXPECT_FALSE(exp);
  }
  EXPECT_FALSE(topic.Publish("nobody exported me")) << "a refused export must not subscribe";
  // For an import, a wildcard must be a whole token and ">" must come last: "a.>.b" breaks the
  // second rule and "a.b*" the first.
  for (const char* subject : {"a b", "a.>.b", "a.b*", ""}) {
    auto [imp, err] =
        nats::NewImport<std::string>(conn, kit::Background(), subject, nats::StringCodec());
    EXPECT_TRUE(kit::Is(err, nats::ErrBadSubject)) << subject;
    EXPECT_FALSE(imp);
  }
  nats::ImportOptions io;
  // The subject "a.>" below is valid, so the error can only come from the queue name; it is
  // ErrBadSubject as well.
  io.queue = "two words";
  auto [imp, err] =
      nats::NewImport<std::string>(conn, kit::Background(), "a.>", nats::StringCodec(), io);
  EXPECT_TRUE(kit::Is(err, nats::ErrBadSubject));
}

TEST(NatsBridge, QueueGroupMembersShareTheStreamEachMessageOnce) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::ImportOptions io;
  io.queue = "workers";
  std::shared_ptr<Sink<uint64_t>> sinks[2] = {std::make_shared<Sink<uint64_t>>(),
                                              std::make_shared<Sink<uint64_t>>()};
  std::vector<nats::Import<uint64_t>> imps;
  for (auto& sink : sinks) {
    auto [imp, err] =
        ImportInto<uint64_t>(conn, ctx, "jobs.>", nats::TrivialCodec<uint64_t>(), sink, io);
    ASSERT_FALSE(err) << err.message();
    imps.push_back(imp);
  }
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  ExportedTopic t = ExportSequence(conn, "jobs.new");
  ASSERT_FALSE(t.err) << t.err.message();
  constexpr uint64_t kCount = 2'000;
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(t.topic->Publish(i));
  t.close();
  ASSERT_TRUE(tests::ClosedWithin(t.exp.Done()));
  // The export must be finished before the imports are cancelled, or the tail of the stream could
  // find no member left to take it.
  ASSERT_FALSE(t.exp.Wait());
  cancel();
  for (auto& imp : imps) ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  ASSERT_TRUE(Eventually([&] { return sinks[0]->closed.load() && sinks[1]->closed.load(); }));

  // How the 2000 messages are divided is up to the server, so only the union is checked. After
  // sorting, a lost message leaves a gap and one delivered to both members appears twice; either
  // makes the comparison with 0 to 1999 fail.
  std::vector<uint64_t> all = sinks[0]->values;
  all.insert(all.end(), sinks[1]->values.begin(), sinks[1]->values.end());
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(all == Range(0, kCount)) << "a message was lost or went to both members";
  // Each member's share has gaps where the other took a message, but it must still be ascending.
  for (auto& sink : sinks) {
    EXPECT_TRUE(std::is_sorted(sink->values.begin(), sink->values.end()))
        << "a member saw the stream out of order";
  }
}

TEST(NatsBridge, SlowConsumerDropsAreCountedAndReportedRarely) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();

  // A codec that holds the subscription's thread on its first message, so
  // the client's pending limit overflows behind it.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  nats::Codec<uint64_t> slow = nats::TrivialCodec<uint64_t>();
  // The original decode is copied into the lambda before the assignment replaces it, so inner is
  // not the wrapper itself. Once the gate is open, the wait ends at once and decoding is back to
  // normal.
  slow.decode = [gate, inner = slow.decode](std::string_view b, uint64_t& v) {
    (void)Eventually([&] { return gate->load(); });
    return inner(b, v);
  };
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions io;
  io.onError = Record(problems);
  io.pendingMessages = 16;
  io.dropReportInterval = std::chrono::hours(1);  // at most the first report and the last
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] = ImportInto<uint64_t>(conn, ctx, "burst", slow, sink, io);
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  // A second connection does the publishing, which keeps the burst and its flush off the
  // connection whose subscription is being held.
  auto [pub, perr] = nats::Connect(server.Url());
  ASSERT_FALSE(perr) << perr.message();
  constexpr uint64_t kCount = 5'000;
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(natsConnection_Publish(pub.Native(), "burst", &i, sizeof i), NATS_OK);
  }
  ASSERT_FALSE(pub.Flush(tests::kPatience));
  // The gate is opened only after this, so the first report has to arrive while the subscription's
  // thread is still stuck in decode.
  ASSERT_TRUE(Eventually([&] { return problems->count(nats::ErrDropped) > 0; }))
      << "the drops were never reported";
  gate->store(true);
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  ASSERT_TRUE(Eventually([&] { return sink->closed.load(); }));

  nats::ImportStats s = imp.Stats();
  EXPECT_GT(s.dropped, 0u);
  // How many of the 5000 are dropped depends on timing, so the test fixes only the sum: each
  // message is either received or counted as dropped.
  EXPECT_EQ(s.received + s.dropped, kCount) << "messages vanished without being counted";
  EXPECT_TRUE(std::is_sorted(sink->values.begin(), sink->values.end()));
  // Every drop reported, in at most two reports.
  std::lock_guard lock(problems->mu);
  EXPECT_LE(problems->errors.size(), 2u);
  uint64_t reported = 0;
  for (const std::string& text : problems->texts) {
    // The number of drops is read from the text after the first ": ", so a text ending in ": 120"
    // adds 120. Rewording the error with an earlier colon and space would break this parsing.
    std::size_t at = text.find(": ");
    ASSERT_NE(at, std::string::npos) << text;
    reported += std::stoull(text.substr(at + 2));
  }
  EXPECT_EQ(reported, s.dropped);
  for (const Error& e : problems->errors) EXPECT_TRUE(kit::Is(e, nats::ErrDropped));
}

}  // namespace

namespace {

// A core import into a bounded topic with a slow subscriber: the import
// waits for room (the client buffers meanwhile, within its pending limits)
// instead of dropping what the topic refuses; every message arrives, and
// the statistics say so.
TEST(NatsBridge, BoundedTopicHoldsTheSubscriptionBackInsteadOfDropping) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions io;
  io.onError = Record(problems);
  io.topic = {WithMaxPending(50)};
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  // Calls NewImport directly because the subscriber has to be slowed down, while ImportInto would
  // subscribe the sink at full speed.
  auto [imp, ierr] =
      nats::NewImport<uint64_t>(conn, ctx, "bounded", nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(ierr) << ierr.message();
  auto into = Sink<uint64_t>::Into(sink);
  ASSERT_FALSE(imp.Topic()->Subscribe([into](uint64_t v) {
    // At 20 microseconds or more each, 10,000 messages take at least 0.2 s, and only 50 may be
    // pending in the topic, so the publisher is meant to outrun the subscriber.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return into(v);
  }));
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  auto [pub, perr] = nats::Connect(server.Url());
  ASSERT_FALSE(perr) << perr.message();
  constexpr uint64_t kCount = 10'000;
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(natsConnection_Publish(pub.Native(), "bounded", &i, sizeof i), NATS_OK);
  }
  ASSERT_FALSE(pub.Flush(tests::kPatience));
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, kCount))
      << "delivered " << sink->size() << ", reported " << problems->size();
  // Cancelled only after the wait for all messages, so the counts below do not lean on what a
  // drain would still deliver.
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  nats::ImportStats s = imp.Stats();
  EXPECT_EQ(s.received, kCount);
  EXPECT_EQ(s.dropped + s.refused, 0u);
  EXPECT_EQ(problems->size(), 0u);
  EXPECT_EQ(sink->snapshot(), Range(0, kCount));
}

// Ending an import while the client is reconnecting (the server is gone)
// takes the import's drainTimeout, not the client's 30 s default, and the
// durable import's last acknowledgements add no flush of their own.
TEST(NatsBridge, ImportEndedWhileReconnectingStopsWithinItsDrainTimeout) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto down = std::make_shared<std::atomic<bool>>(false);
  auto [conn, cerr] = nats::Connect(server.Url(), tests::Resilient(down));
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"GONE", {"gone.durable"}}));
  // A failed ASSERT inside StoreAll only returns from StoreAll; this wrapper makes it end the test
  // as well. The ten values are stored before the durable import exists, so it has to fetch them
  // from the stream.
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "gone.durable", Range(0, 10), nats::TrivialCodec<uint64_t>()));

  auto [coreCtx, endCore] = kit::WithCancel(kit::Background());
  nats::ImportOptions io;
  io.drainTimeout = std::chrono::milliseconds(300);
  auto [core, e1] =
      nats::NewImport<uint64_t>(conn, coreCtx, "gone.core", nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(e1) << e1.message();

  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [durableCtx, endDurable] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> dio;
  dio.drainTimeout = std::chrono::milliseconds(300);
  // The subscriber is passed in with the options, so it is in place before the import can deliver
  // the first stored message.
  dio.subscribers = {Sink<uint64_t>::Into(sink)};
  dio.topic = {WithOnClose([sink] { sink->closed.store(true); })};
  auto [durable, e2] = nats::NewDurableImport<uint64_t>(conn, durableCtx, "GONE", "d",
                                                        nats::TrivialCodec<uint64_t>(), dio);
  ASSERT_FALSE(e2) << e2.message();
  ASSERT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, 10));

  server.Kill();
  // Both imports are ended only once the client has noticed the loss, which puts their drains into
  // the reconnecting state under test.
  ASSERT_TRUE(Eventually([&] { return down->load(); }));
  endCore();
  endDurable();
  // kPatience (10 s) is a third of the client's default drain timeout.
  EXPECT_TRUE(tests::ClosedWithin(core.Ended())) << "the core import waited for the client's drain";
  EXPECT_TRUE(tests::ClosedWithin(durable.Ended()))
      << "the durable import waited for the client's drain";
  EXPECT_TRUE(Eventually([&] { return sink->closed.load(); }));
}

}  // namespace

namespace {

struct Refuse : std::runtime_error {
  Refuse() : std::runtime_error("refused by the subscriber") {}
};

// An import into a SyncTopic of the caller's delivers on the client's
// subscription thread, in order; a subscriber that throws does not unwind
// into the client: its message is counted as refused, reported once when
// the import ends, and the stream goes on.
TEST(NatsBridge, ImportIntoASyncTopicDeliversOnTheSubscriptionThread) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto topic = NewSyncTopic<uint64_t>();
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto threads = std::make_shared<std::set<std::thread::id>>();
  auto into = Sink<uint64_t>::Into(sink);
  ASSERT_FALSE(topic->Subscribe([into, threads](uint64_t v) {
    threads->insert(std::this_thread::get_id());  // one thread at a time: the topic's lock
    // Refuses 7, 107 and so on up to 907: ten of the 1000 messages, which is the kCount / 100
    // expected below. The thread id is recorded before the throw, so refused messages count
    // towards the thread check too.
    if (v % 100 == 7) throw Refuse();
    return into(v);
  }));
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions io;
  io.onError = Record(problems);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  // The import delivers into the caller's topic, so that topic has to live as long as the import
  // does. Here it is declared earlier, and the test also waits for Ended().
  auto [imp, ierr] =
      nats::NewImport<uint64_t>(conn, ctx, "into.sync", nats::TrivialCodec<uint64_t>(), *topic, io);
  ASSERT_FALSE(ierr) << ierr.message();
  // An import into the caller's topic has none of its own to offer, so Topic() is empty.
  EXPECT_FALSE(imp.Topic());
  ASSERT_FALSE(conn.Flush(tests::kPatience));

  constexpr uint64_t kCount = 1'000;
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(natsConnection_Publish(conn.Native(), "into.sync", &i, sizeof i), NATS_OK);
  }
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  // Refused messages never count as received, so the wait needs the sum: 990 received and 10
  // refused make 1000.
  EXPECT_TRUE(Reaches([&] { return imp.Stats().received + imp.Stats().refused; }, kCount));
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < kCount; ++i) {
    if (i % 100 != 7) want.push_back(i);
  }
  EXPECT_EQ(sink->snapshot(), want);
  EXPECT_EQ(imp.Stats().refused, kCount / 100);
  // All ten refusals share one report, and it comes under ErrDropped although the statistics count
  // them as refused.
  EXPECT_EQ(problems->count(nats::ErrDropped), 1u) << "the refusals are reported once";
  EXPECT_EQ(threads->size(), 1u);
  EXPECT_EQ(threads->count(std::this_thread::get_id()), 0u) << "delivered on the caller's thread";
}

}  // namespace
