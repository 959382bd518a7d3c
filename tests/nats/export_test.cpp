// The export's lane against a real nats-server: the topic goes on while its
// export is held; a lane that waits loses nothing, one that drops never
// waits; every way of taking the messages keeps their order; and the forms
// in which the export calls take their topic.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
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
using tests::Range;
using tests::Reaches;
using tests::Sink;

// Shut, it holds every encode of the codec it guards: an export that
// cannot keep up, for as long as the test wants.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<uint64_t> entered{0};  // encodes begun

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    entered.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

nats::Codec<uint64_t> GatedCodec(const std::shared_ptr<Gate>& gate) {
  nats::Codec<uint64_t> c = nats::TrivialCodec<uint64_t>();
  c.encode = [gate, inner = c.encode](const uint64_t& v, std::string& out) {
    gate->Pass();
    return inner(v, out);
  };
  return c;
}

// An AsyncTopic with a direct subscriber that counts (subscribed first),
// an export of it to `subject` with `o` and `codec`, and an import of the
// subject on a connection of its own that collects what arrives. The gate,
// if any, is opened and the topic closed when the fixture goes.
struct Exported {
  Exported(const NatsServer& server, const std::string& subject, nats::ExportOptions o,
           nats::Codec<uint64_t> codec, bool sendAsap = false, std::shared_ptr<Gate> g = nullptr)
      : gate(std::move(g)) {
    nats::ConnectionOptions co;
    co.sendAsap = sendAsap;
    std::tie(out, err) = nats::Connect(server.Url(), co);
    if (err) return;
    std::tie(in, err) = nats::Connect(server.Url());
    if (err) return;
    o.replayDelay = std::chrono::milliseconds(0);
    std::tie(imp, err) =
        nats::NewImport<uint64_t>(in, importCtx, subject, nats::TrivialCodec<uint64_t>());
    if (err) return;
    if ((err = imp.Topic()->Subscribe(Sink<uint64_t>::Into(sink)))) return;
    if ((err = in.Flush(tests::kPatience))) return;  // the server has the subscription
    auto subscribed = std::make_shared<std::atomic<int64_t>>(0);
    topic = NewAsyncTopic<uint64_t>(topicCtx,
                                    WithOnSubscribe([subscribed](int64_t n) { *subscribed = n; }));
    if ((err = topic->Subscribe([n = direct](const uint64_t&) {
          n->fetch_add(1);
          return true;
        }))) {
      return;
    }
    std::tie(exp, err) = nats::NewExport(out, *topic, subject, std::move(codec), std::move(o));
    if (!err && !Eventually([&] { return subscribed->load() == 2; })) {
      err = kit::New("the export's subscription was never registered");
    }
  }
  ~Exported() {
    if (gate) gate->Open();
    closeTopic();
    if (exp) (void)tests::ClosedWithin(exp.Done());
    stopImport();
    if (imp) (void)tests::ClosedWithin(imp.Ended());
  }

  // Closes the topic and waits for the export to finish and for the
  // import to have `count` messages (none: as many as the export sent).
  ::testing::AssertionResult Finish(std::optional<uint64_t> count) {
    closeTopic();
    if (!tests::ClosedWithin(exp.Done())) return ::testing::AssertionFailure() << "not finished";
    if (Error e = exp.Wait()) return ::testing::AssertionFailure() << e.message();
    const uint64_t want = count.value_or(exp.Stats().sent);
    if (!Reaches([&] { return static_cast<uint64_t>(sink->size()); }, want)) {
      return ::testing::AssertionFailure() << "imported " << sink->size() << " of " << want;
    }
    return ::testing::AssertionSuccess();
  }

  uint64_t Direct() const { return direct->load(); }

  std::shared_ptr<Gate> gate;
  nats::Connection out, in;
  std::pair<kit::Context, kit::CancelFunc> topicScope = kit::WithCancel(kit::Background());
  kit::Context& topicCtx = topicScope.first;
  kit::CancelFunc& closeTopic = topicScope.second;
  std::pair<kit::Context, kit::CancelFunc> importScope = kit::WithCancel(kit::Background());
  kit::Context& importCtx = importScope.first;
  kit::CancelFunc& stopImport = importScope.second;
  std::shared_ptr<Sink<uint64_t>> sink = std::make_shared<Sink<uint64_t>>();
  std::shared_ptr<std::atomic<uint64_t>> direct = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<AsyncTopic<uint64_t>> topic;
  nats::Import<uint64_t> imp;
  nats::Export exp;
  Error err;
};

// With its export held at the first message, the topic still delivers
// every message to its direct subscriber: the export's encode and send run
// on its own lane, not on the topic's delivery task. Released, the export
// sends them all, in order, once.
TEST(NatsExportLane, TheTopicGoesOnWhileItsExportIsHeld) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto gate = std::make_shared<Gate>();
  Exported e(server, "held", {}, GatedCodec(gate), false, gate);
  ASSERT_FALSE(e.err) << e.err.message();

  constexpr uint64_t kCount = 5'000;  // within the default lane
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(e.topic->Publish(i));
  ASSERT_TRUE(Reaches([&] { return e.Direct(); }, kCount))
      << "the direct subscriber waited for the export";
  ASSERT_TRUE(Eventually([&] { return gate->entered.load() > 0; }));
  EXPECT_EQ(gate->entered.load(), 1u);
  EXPECT_EQ(e.exp.Stats().sent, 0u);

  gate->Open();
  ASSERT_TRUE(e.Finish(kCount));
  EXPECT_EQ(e.exp.Stats().sent, kCount);
  EXPECT_TRUE(e.sink->snapshot() == Range(0, kCount)) << "out of order or duplicated";
}

// A small lane and an export held: waiting for room, the topic stops
// delivering once the lane is full and nothing is lost; dropping, the topic
// never stops, and what the lane dropped is counted by the topic while
// the export sends the rest, in order.
TEST(NatsExportLane, ALaneThatWaitsLosesNothingAndOneThatDropsNeverWaits) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  constexpr uint64_t kCount = 20'000;  // far more than the lane and a batch hold
  constexpr int64_t kCapacity = 4;
  for (Overflow policy : {Overflow::kWait, Overflow::kDropNewest}) {
    const bool waits = policy == Overflow::kWait;
    SCOPED_TRACE(waits ? "waiting for room" : "dropping the newest");
    auto gate = std::make_shared<Gate>();
    nats::ExportOptions o;
    o.lane = WithLane(kCapacity, policy);
    Exported e(server, waits ? "small.wait" : "small.drop", o, GatedCodec(gate), false, gate);
    ASSERT_FALSE(e.err) << e.err.message();
    for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(e.topic->Publish(i));

    auto lane = [&] {
      TopicStats s = e.topic->Stats();
      return s.lanes.size() == 1 ? s.lanes[0] : LaneStats{};
    };
    if (waits) {
      // Full, with the export held: the delivery task waits there.
      ASSERT_TRUE(Eventually([&] { return lane().pending >= kCapacity; }));
      EXPECT_LT(e.Direct(), kCount) << "the topic went past a full lane that waits";
    } else {
      ASSERT_TRUE(Reaches([&] { return e.Direct(); }, kCount)) << "a dropping lane held the topic";
    }
    gate->Open();
    ASSERT_TRUE(Reaches([&] { return e.Direct(); }, kCount));
    ASSERT_TRUE(e.Finish(waits ? std::optional<uint64_t>(kCount) : std::nullopt));
    const uint64_t sent = e.exp.Stats().sent;
    const LaneStats l = lane();
    EXPECT_EQ(l.accepted, kCount);
    EXPECT_EQ(e.exp.Stats().sent, l.delivered);
    EXPECT_EQ(l.delivered + l.dropped.overflow, kCount);
    if (waits) {
      EXPECT_EQ(l.dropped.Total(), 0u);
      EXPECT_TRUE(e.sink->snapshot() == Range(0, kCount)) << "out of order or duplicated";
    } else {
      EXPECT_GT(l.dropped.overflow, 0u);
      std::vector<uint64_t> got = e.sink->snapshot();
      EXPECT_EQ(got.size(), sent);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && tests::NoDuplicates(got));
    }
  }
}

// Each choice of where the export runs delivers every message once, in
// order, and takes a lane exactly where it should: the default one on a
// connection for throughput, none with sendAsap unless one is given, none
// with onDelivery.
TEST(NatsExportLane, EveryWayOfTakingTheMessagesKeepsTheirOrder) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  struct Case {
    const char* name;
    bool sendAsap;
    std::optional<LaneOptions> lane;
    bool onDelivery;
    int64_t laneCapacity;  // 0: no lane
  };
  const Case cases[] = {
      {"the default", false, std::nullopt, false, kDefaultLaneCapacity},
      {"on the delivery task", false, std::nullopt, true, 0},
      {"a lane of one", false, nats::ExportLane(1), false, 1},
      {"onDelivery wins over a lane", false, nats::ExportLane(8), true, 0},
      {"sendAsap: none by default", true, std::nullopt, false, 0},
      {"sendAsap with a lane", true, nats::ExportLane(16), false, 16},
  };
  constexpr uint64_t kCount = 20'000;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nats::ExportOptions o;
    o.lane = c.lane;
    o.onDelivery = c.onDelivery;
    Exported e(server, "ways." + std::to_string(++n), o, nats::TrivialCodec<uint64_t>(),
               c.sendAsap);
    ASSERT_FALSE(e.err) << e.err.message();
    const TopicStats before = e.topic->Stats();
    if (c.laneCapacity == 0) {
      EXPECT_TRUE(before.lanes.empty());
    } else {
      ASSERT_EQ(before.lanes.size(), 1u);
      EXPECT_EQ(before.lanes[0].capacity, c.laneCapacity);
    }
    for (uint64_t i = 0; i < kCount; ++i) ASSERT_FALSE(e.topic->Publish(i));
    ASSERT_TRUE(e.Finish(kCount));
    EXPECT_EQ(e.Direct(), kCount);
    EXPECT_TRUE(e.sink->snapshot() == Range(0, kCount)) << "out of order or duplicated";
  }
}

// NewExport and NewDurableExport take the topic by reference or as a
// shared_ptr, both topics; a null shared_ptr is refused at the call.
template <class Topic>
constexpr bool kExportForms = requires(const nats::Connection& c, Topic& ref,
                                       const std::shared_ptr<Topic>& ptr,
                                       nats::Codec<std::string> codec) {
  nats::NewExport(c, ref, "s", codec);
  nats::NewExport(c, ptr, "s", codec);
  nats::NewDurableExport(c, ref, "s", codec);
  nats::NewDurableExport(c, ptr, "s", codec);
};
static_assert(kExportForms<AsyncTopic<std::string>>);
static_assert(kExportForms<SyncTopic<std::string>>);

TEST(NatsTopicForms, ExportsTakeTheTopicByReferenceOrAsASharedPtr) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  ASSERT_FALSE(nats::EnsureStream(conn, {"FORMS", {"forms.>"}}));
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  std::shared_ptr<AsyncTopic<std::string>> async = NewAsyncTopic<std::string>(ctx);
  std::shared_ptr<SyncTopic<std::string>> sync = NewSyncTopic<std::string>();

  std::vector<std::pair<const char*, Error>> made;
  std::vector<nats::Export> exports;
  std::vector<nats::DurableExport> durables;
  auto core = [&](const char* what, std::pair<nats::Export, Error> r) {
    made.emplace_back(what, r.second);
    exports.push_back(r.first);
  };
  auto durable = [&](const char* what, std::pair<nats::DurableExport, Error> r) {
    made.emplace_back(what, r.second);
    durables.push_back(r.first);
  };
  core("async by reference", nats::NewExport(conn, *async, "forms.a", nats::StringCodec()));
  core("async shared", nats::NewExport(conn, async, "forms.b", nats::StringCodec()));
  core("sync by reference", nats::NewExport(conn, *sync, "forms.c", nats::StringCodec()));
  core("sync shared", nats::NewExport(conn, sync, "forms.d", nats::StringCodec()));
  durable("durable async shared",
          nats::NewDurableExport(conn, async, "forms.e", nats::StringCodec()));
  durable("durable sync shared",
          nats::NewDurableExport(conn, sync, "forms.f", nats::StringCodec()));
  for (const auto& [what, err] : made) EXPECT_FALSE(err) << what << ": " << err.message();
  ASSERT_TRUE(Eventually([&] { return async->Stats().subscribers == 3; }));
  EXPECT_EQ(sync->Stats().subscribers, 3);

  std::shared_ptr<AsyncTopic<std::string>> none;
  std::shared_ptr<SyncTopic<std::string>> noSync;
  for (const Error& err :
       {nats::NewExport(conn, none, "forms.x", nats::StringCodec()).second,
        nats::NewExport(conn, noSync, "forms.x", nats::StringCodec()).second,
        nats::NewDurableExport(conn, none, "forms.x", nats::StringCodec()).second}) {
    EXPECT_TRUE(kit::Is(err, nats::ErrNoTopic)) << err.message();
    EXPECT_EQ(err.code(), std::errc::invalid_argument);
  }
  cancel();
  sync.reset();
  for (const nats::Export& x : exports) EXPECT_TRUE(tests::ClosedWithin(x.Done()));
  for (const nats::DurableExport& x : durables) EXPECT_TRUE(tests::ClosedWithin(x.Done()));
}

}  // namespace
