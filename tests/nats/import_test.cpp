// Imports against a real nats-server: nothing arrives before the caller is
// ready, whichever way the import is made, and the topic options are read
// as NewAsyncTopic reads them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
using tests::Reaches;
using tests::Record;
using tests::Sink;

// Publishes 0, 1, 2... on `subject` over a connection of its own, as fast
// as the client takes them, from before the import exists until Stop():
// whatever the import's subscription is, the server has a message for it
// the moment it exists.
class Flood {
 public:
  Flood(const std::string& url, std::string subject) : subject_(std::move(subject)) {
    auto [conn, err] = nats::Connect(url);
    ok_ = !err;
    if (!ok_) return;
    conn_ = conn;
    thread_ = std::thread([this] {
      for (uint64_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        if (natsConnection_Publish(conn_.Native(), subject_.c_str(), &i, sizeof i) != NATS_OK) {
          failed_.store(true);
          return;
        }
        sent_.store(i + 1, std::memory_order_relaxed);
      }
    });
    // Running before the caller goes on: the first messages are on the wire.
    ok_ = Eventually([this] { return sent_.load() > 100; }, tests::Poll::kYield);
  }
  ~Flood() { Stop(); }
  bool Ok() const { return ok_ && !failed_.load(); }
  // A round trip on the flood's connection: the server has routed what was
  // sent before to every subscription it then had.
  bool Sync() { return Ok() && !conn_.Flush(tests::kPatience); }
  // Stops and flushes: the server has every message sent.
  bool Stop() {
    if (!thread_.joinable()) return Ok();
    stop_.store(true);
    thread_.join();
    return Ok() && !conn_.Flush(tests::kPatience);
  }

 private:
  std::string subject_;
  nats::Connection conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<uint64_t> sent_{0};
  bool ok_ = false;
};

// A way of making an import so that its subscriber is in before the first
// message: makes the import of `subject` delivering into `sink` and returns
// it, or fails the test. `keep` holds what the case made that the import
// does not (a topic of the caller's).
struct Form {
  const char* name;
  std::function<nats::Import<uint64_t>(const nats::Connection&, kit::Context, const std::string&,
                                       const std::shared_ptr<Sink<uint64_t>>&,
                                       std::shared_ptr<void>* keep)>
      make;
};

nats::Import<uint64_t> Check(std::pair<nats::Import<uint64_t>, Error> r) {
  EXPECT_FALSE(r.second) << r.second.message();
  return r.first;
}

Flood* flood = nullptr;  // the running case's

const Form kForms[] = {
    {"into an AsyncTopic of the caller's, by reference",
     [](const nats::Connection& conn, kit::Context ctx, const std::string& subject,
        const std::shared_ptr<Sink<uint64_t>>& sink, std::shared_ptr<void>* keep) {
       auto topic = NewAsyncTopic<uint64_t>(kit::Background());
       EXPECT_FALSE(topic->Subscribe(Sink<uint64_t>::Into(sink)));
       *keep = topic;
       return Check(nats::NewImport(conn, ctx, subject, nats::TrivialCodec<uint64_t>(), *topic));
     }},
    {"into an AsyncTopic of the caller's, by shared_ptr",
     [](const nats::Connection& conn, kit::Context ctx, const std::string& subject,
        const std::shared_ptr<Sink<uint64_t>>& sink, std::shared_ptr<void>*) {
       // The import holds the only users' pointer: the topic stays open
       // while the import runs.
       auto topic = NewAsyncTopic<uint64_t>(kit::Background());
       EXPECT_FALSE(topic->Subscribe(Sink<uint64_t>::Into(sink)));
       return Check(
           nats::NewImport(conn, ctx, subject, nats::TrivialCodec<uint64_t>(), std::move(topic)));
     }},
    {"into a SyncTopic of the caller's, by shared_ptr",
     [](const nats::Connection& conn, kit::Context ctx, const std::string& subject,
        const std::shared_ptr<Sink<uint64_t>>& sink, std::shared_ptr<void>*) {
       std::shared_ptr<SyncTopic<uint64_t>> topic = NewSyncTopic<uint64_t>();
       EXPECT_FALSE(topic->Subscribe(Sink<uint64_t>::Into(sink)));
       return Check(
           nats::NewImport(conn, ctx, subject, nats::TrivialCodec<uint64_t>(), std::move(topic)));
     }},
    {"into a topic of its own, started once subscribed",
     [](const nats::Connection& conn, kit::Context ctx, const std::string& subject,
        const std::shared_ptr<Sink<uint64_t>>& sink, std::shared_ptr<void>*) {
       nats::ImportOptions o;
       o.startLater = true;
       nats::Import<uint64_t> imp =
           Check(nats::NewImport(conn, ctx, subject, nats::TrivialCodec<uint64_t>(), o));
       if (!imp) return imp;
       // Had the subscription been made, the server would have it after
       // the first round trip, would have routed the flood to it after the
       // second, and written that before the third's answer: nothing came.
       EXPECT_FALSE(conn.Flush(tests::kPatience));
       EXPECT_TRUE(flood->Sync());
       EXPECT_FALSE(conn.Flush(tests::kPatience));
       EXPECT_EQ(imp.Stats().received, 0u) << "received before Start";
       EXPECT_FALSE(imp.Topic()->Subscribe(Sink<uint64_t>::Into(sink)));
       Error e = imp.Start();
       EXPECT_FALSE(e) << e.message();
       Error again = imp.Start();
       EXPECT_FALSE(again) << "a second Start: " << again.message();
       return imp;
     }},
};

// Whichever way the import is made, the first message its subscription
// brings reaches the subscriber, and so does every later one: the
// subscriber holds an unbroken run 'first, first+1, ...' as long as what
// the import received. (Subscribing on Topic() after NewImport returned,
// the first messages went to a topic with no subscriber.)
TEST(NatsImport, TheFirstMessageReachesASubscriberMadeReadyBefore) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  int n = 0;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string subject = "first." + std::to_string(n++);
    Flood running(server.Url(), subject);
    ASSERT_TRUE(running.Ok());
    flood = &running;
    auto sink = std::make_shared<Sink<uint64_t>>();
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    std::shared_ptr<void> keep;
    nats::Import<uint64_t> imp = form.make(conn, ctx, subject, sink, &keep);
    ASSERT_TRUE(imp);
    ASSERT_TRUE(Eventually([&] { return imp.Stats().received >= 1000; }));
    ASSERT_TRUE(running.Stop());
    ASSERT_FALSE(conn.Flush(tests::kPatience));
    cancel();
    ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
    const nats::ImportStats s = imp.Stats();
    ASSERT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, s.received));
    EXPECT_EQ(s.refused + s.dropped + s.undecodable, 0u);
    std::vector<uint64_t> got = sink->snapshot();
    ASSERT_EQ(got.size(), s.received) << "the subscriber missed messages the import received";
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_EQ(got[i], got[0] + i) << "a gap or a repeat at " << i;
    }
    if (auto topic = std::static_pointer_cast<AsyncTopic<uint64_t>>(keep)) {
      EXPECT_FALSE(topic->Closed()) << "the import closed a topic of the caller's";
      EXPECT_FALSE(topic->Publish(1));
      topic->Close();
    }
  }
}

// A durable import made with startLater takes nothing from the consumer
// before Start, so a subscriber added to Topic() in between gets every
// stored message, in order. (Subscribing on Topic() after NewDurableImport
// returned, the first messages were acknowledged having reached no one.)
TEST(NatsImport, DurableStartedOnceSubscribedGetsEveryStoredMessage) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  constexpr uint64_t kCount = 500;
  ASSERT_FALSE(nats::EnsureStream(conn, {"LATER", {"later"}}));
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "later", tests::Range(0, kCount), nats::TrivialCodec<uint64_t>()));
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> o;
  o.startLater = true;
  o.topic = {WithOnClose([sink] { sink->closed.store(true); })};
  auto [imp, err] =
      nats::NewDurableImport<uint64_t>(conn, ctx, "LATER", "d", nats::TrivialCodec<uint64_t>(), o);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  EXPECT_EQ(imp.Stats().received, 0u) << "taken before Start";
  ASSERT_FALSE(imp.Topic()->Subscribe(Sink<uint64_t>::Into(sink)));
  Error e = imp.Start();
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, kCount));
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_TRUE(Eventually([&] { return sink->closed.load(); }));
  EXPECT_EQ(sink->snapshot(), tests::Range(0, kCount));
  EXPECT_EQ(imp.Stats().acked, kCount);
}

// The import's topic delivers on the subscription's thread only while
// nothing waits for that thread: a subscriber slower than the stream holds
// it for one call, after which the backlog goes to the topic (unbounded
// here) and the client, whose pending limit is far below the stream, drops
// nothing. (Delivering every message on that thread, the client held the
// backlog and dropped what passed its limit.)
TEST(NatsImport, ASlowSubscriberLeavesTheBacklogToTheTopicNotTheClient) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto [pub, perr] = nats::Connect(server.Url());
  ASSERT_FALSE(perr) << perr.message();
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions io;
  io.onError = Record(problems);
  io.pendingMessages = 2000;
  io.startLater = true;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] = nats::NewImport(conn, ctx, "slow", nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(ierr) << ierr.message();
  auto into = Sink<uint64_t>::Into(sink);
  ASSERT_FALSE(imp.Topic()->Subscribe([into](uint64_t v) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return into(v);
  }));
  ASSERT_FALSE(imp.Start());
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  constexpr uint64_t kCount = 3000;  // 15 times what the subscriber takes meanwhile
  for (uint64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(natsConnection_Publish(pub.Native(), "slow", &i, sizeof i), NATS_OK);
    if (i % 100 == 99) {
      ASSERT_FALSE(pub.Flush(tests::kPatience));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_FALSE(pub.Flush(tests::kPatience));
  EXPECT_TRUE(Reaches([&] { return imp.Stats().received + imp.Stats().dropped; }, kCount));
  EXPECT_EQ(imp.Stats().dropped, 0u) << "the client held the backlog";
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, kCount));
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_EQ(sink->snapshot(), tests::Range(0, kCount));
  EXPECT_EQ(problems->size(), 0u);
}

// An import made with startLater that ends before Start never subscribes:
// it ends at once, and Start then says why.
TEST(NatsImport, StartAfterTheEndRefusesWithTheContextsReason) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  nats::ImportOptions o;
  o.startLater = true;
  o.topic = {WithOnClose([closed] { closed->store(true); })};
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, err] = nats::NewImport(conn, ctx, "never", nats::StringCodec(), o);
  ASSERT_FALSE(err) << err.message();
  cancel();
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_TRUE(Eventually([&] { return closed->load(); })) << "its topic was not closed";
  Error e = imp.Start();
  EXPECT_TRUE(kit::Is(e, kit::ErrCanceled)) << e.message();

  ASSERT_FALSE(nats::EnsureStream(conn, {"NEVER", {"never.durable"}}));
  nats::DurableImportOptions<std::string> dio;
  dio.startLater = true;
  auto [dctx, dcancel] = kit::WithCancel(kit::Background());
  auto [durable, derr] =
      nats::NewDurableImport<std::string>(conn, dctx, "NEVER", "d", nats::StringCodec(), dio);
  ASSERT_FALSE(derr) << derr.message();
  dcancel();
  ASSERT_TRUE(tests::ClosedWithin(durable.Ended()));
  EXPECT_TRUE(Eventually([&] { return durable.Topic()->Drained(); })) << "its topic was not closed";
  Error de = durable.Start();
  EXPECT_TRUE(kit::Is(de, kit::ErrCanceled)) << de.message();
}

// A topic of the caller's that closes ends the subscription: what still
// comes is counted as refused and reported once, and the import ends
// without waiting for its context.
TEST(NatsImport, ACallersTopicThatClosesEndsTheSubscription) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  auto topic = NewAsyncTopic<uint64_t>(kit::Background());
  auto problems = std::make_shared<Problems>();
  nats::ImportOptions o;
  o.onError = Record(problems);
  auto [imp, err] =
      nats::NewImport(conn, kit::Background(), "closing", nats::TrivialCodec<uint64_t>(), topic, o);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  topic->Close();
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_EQ(natsConnection_Publish(conn.Native(), "closing", &i, sizeof i), NATS_OK);
  }
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  ASSERT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_GE(imp.Stats().refused, 1u);
  EXPECT_EQ(imp.Stats().received, 0u);
  EXPECT_EQ(problems->count(nats::ErrDropped), 1u);
}

// The imports read their topic options as NewAsyncTopic does: an empty
// option changes nothing, an empty hook does nothing; the import delivers
// and ends as usual.
TEST(NatsImport, EmptyTopicOptionsAndHooksDoNothing) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  const std::vector<AsyncTopicOption> empty = {AsyncTopicOption(), WithOnClose(nullptr),
                                               WithOnSubscribe(nullptr)};
  ASSERT_FALSE(nats::EnsureStream(conn, {"EMPTYOPTS", {"empty.durable"}}));
  ASSERT_NO_FATAL_FAILURE(
      tests::StoreAll(conn, "empty.durable", tests::Range(0, 5), nats::TrivialCodec<uint64_t>()));

  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::ImportOptions io;
  io.topic = empty;
  io.startLater = true;
  auto [core, e1] = nats::NewImport(conn, ctx, "empty.core", nats::TrivialCodec<uint64_t>(), io);
  ASSERT_FALSE(e1) << e1.message();
  ASSERT_FALSE(core.Topic()->Subscribe(Sink<uint64_t>::Into(sink)));
  ASSERT_FALSE(core.Start());
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  for (uint64_t i = 100; i < 105; ++i) {
    ASSERT_EQ(natsConnection_Publish(conn.Native(), "empty.core", &i, sizeof i), NATS_OK);
  }

  nats::DurableImportOptions<uint64_t> dio;
  dio.topic = empty;
  dio.subscribers = {Sink<uint64_t>::Into(sink)};
  auto [durable, e2] = nats::NewDurableImport<uint64_t>(conn, ctx, "EMPTYOPTS", "d",
                                                        nats::TrivialCodec<uint64_t>(), dio);
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, 10));
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(core.Ended()));
  EXPECT_TRUE(tests::ClosedWithin(durable.Ended()));
  EXPECT_TRUE(Eventually([&] { return core.Topic()->Drained() && durable.Topic()->Drained(); }));
}

}  // namespace
