// TopicMetrics without a server: the families Collect returns and their
// values for topics in known states, the errors of Register on bad input,
// and what a registration means once its topic, its handle or its
// TopicMetrics is gone.
#include "tavrin/prometheus.hpp"

#include <prometheus/check_names.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
namespace prom = tavrin::prom;
using prometheus::MetricFamily;
using prometheus::MetricType;
using tavrin::tests::Eventually;
using Labels = std::map<std::string, std::string>;

const MetricFamily* FindFamily(const std::vector<MetricFamily>& fams, const std::string& name) {
  for (const MetricFamily& f : fams) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The value of the series of `name` whose labels are exactly `labels`.
std::optional<double> Value(const std::vector<MetricFamily>& fams, const std::string& name,
                            const Labels& labels) {
  const MetricFamily* f = FindFamily(fams, name);
  if (!f) return std::nullopt;
  for (const prometheus::ClientMetric& m : f->metric) {
    Labels got;
    for (const auto& l : m.label) got[l.name] = l.value;
    if (got != labels) continue;
    return f->type == MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return std::nullopt;
}

// The `topic` label values of the series of `name`, in order.
std::vector<std::string> Topics(const std::vector<MetricFamily>& fams, const std::string& name) {
  std::vector<std::string> out;
  if (const MetricFamily* f = FindFamily(fams, name)) {
    for (const auto& m : f->metric) {
      for (const auto& l : m.label) {
        if (l.name == "topic") out.push_back(l.value);
      }
    }
  }
  return out;
}

struct Expect {
  const char* name;
  Labels extra;  // besides topic
  double value;
};

void ExpectSeries(const std::vector<MetricFamily>& fams, const std::string& topic,
                  const std::vector<Expect>& want) {
  for (const Expect& e : want) {
    Labels labels = e.extra;
    labels["topic"] = topic;
    std::string where = std::string(e.name) + " of " + topic;
    for (const auto& [k, v] : e.extra) where += " " + k + "=" + v;
    const std::optional<double> got = Value(fams, e.name, labels);
    ASSERT_TRUE(got.has_value()) << "no series " << where;
    EXPECT_EQ(*got, e.value) << where;
  }
}

// Every figure, for a topic whose snapshot is `s`.
std::vector<Expect> AllOf(const tavrin::TopicStats& topic) {
  auto d = [](auto v) { return static_cast<double>(v); };
  // The topic's own drops: a lane's are series of the lane's.
  const tavrin::TopicStats& s = topic;
  return {
      {"tavrin_messages_published_total", {}, d(s.published)},
      {"tavrin_messages_delivered_total", {}, d(s.delivered)},
      {"tavrin_messages_dropped_total", {{"reason", "task_ended"}}, d(s.dropped.taskEnded)},
      {"tavrin_messages_dropped_total", {{"reason", "overflow"}}, d(s.dropped.overflow)},
      {"tavrin_messages_dropped_total", {{"reason", "close_timeout"}}, d(s.dropped.closeTimeout)},
      {"tavrin_messages_dropped_total", {{"reason", "lane_ended"}}, d(s.dropped.laneEnded)},
      {"tavrin_messages_refused_total", {{"reason", "full"}}, d(s.refusedFull)},
      {"tavrin_messages_refused_total", {{"reason", "closed"}}, d(s.refusedClosed)},
      {"tavrin_failures_total", {}, d(s.failures)},
      {"tavrin_pending_messages", {}, d(s.pending)},
      {"tavrin_subscribers", {}, d(s.subscribers)},
      {"tavrin_topic_closed", {}, s.closed ? 1.0 : 0.0},
      {"tavrin_topic_drained", {}, s.drained ? 1.0 : 0.0},
  };
}

TEST(TopicMetricsFamilies, NamesTypesAndLabelsFollowPrometheusConventions) {
  auto metrics = prom::TopicMetrics::Make();
  EXPECT_TRUE(metrics->Collect().empty()) << "no topic, no family";

  auto topic = tavrin::NewSyncTopic<int>();
  auto [reg, err] = metrics->Register("t", *topic);
  ASSERT_FALSE(err);
  const std::vector<MetricFamily> fams = metrics->Collect();
  struct Want {
    const char* name;
    MetricType type;
    std::size_t series;  // one per reason where there are reasons
  };
  const Want want[] = {
      {"tavrin_messages_published_total", MetricType::Counter, 1},
      {"tavrin_messages_delivered_total", MetricType::Counter, 1},
      {"tavrin_messages_dropped_total", MetricType::Counter, 4},
      {"tavrin_messages_refused_total", MetricType::Counter, 2},
      {"tavrin_failures_total", MetricType::Counter, 1},
      {"tavrin_pending_messages", MetricType::Gauge, 1},
      {"tavrin_subscribers", MetricType::Gauge, 1},
      {"tavrin_topic_closed", MetricType::Gauge, 1},
      {"tavrin_topic_drained", MetricType::Gauge, 1},
  };
  ASSERT_EQ(fams.size(), std::size(want));
  for (std::size_t i = 0; i < fams.size(); ++i) {
    const MetricFamily& f = fams[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.type, want[i].type) << f.name;
    EXPECT_TRUE(prometheus::CheckMetricName(f.name)) << f.name;
    // A counter's name ends in _total, and nothing else's does.
    EXPECT_EQ(f.name.ends_with("_total"), f.type == MetricType::Counter) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    ASSERT_EQ(f.metric.size(), want[i].series) << f.name;
    for (const auto& m : f.metric) {
      ASSERT_FALSE(m.label.empty());
      EXPECT_EQ(m.label[0].name, "topic");
      EXPECT_EQ(m.label[0].value, "t");
      for (const auto& l : m.label) EXPECT_TRUE(prometheus::CheckLabelName(l.name)) << l.name;
      // The topic, then the reason where the family has reasons.
      const bool byReason =
          f.name == "tavrin_messages_dropped_total" || f.name == "tavrin_messages_refused_total";
      // (Lane families are absent here: the topic has no lane.)
      ASSERT_EQ(m.label.size(), byReason ? 2u : 1u) << f.name;
      if (byReason) {
        EXPECT_EQ(m.label[1].name, "reason");
      }
    }
  }
}

// Every figure of the snapshot is exported: a figure added to TopicStats or
// DropCounts changes their size and fails here, as a reminder to export it
// (and to list it in AllOf above).
TEST(TopicMetricsFamilies, EveryFigureOfTheSnapshotIsExported) {
  struct Figures {  // TopicStats as exported: counts, four drop reasons, two flags, lanes
    int64_t subscribers, pending;
    uint64_t published, delivered, refusedFull, refusedClosed;
    uint64_t taskEnded, overflow, closeTimeout, laneEnded;
    uint64_t failures;
    bool closed, drained;
    std::vector<tavrin::LaneStats> lanes;
  };
  struct LaneFigures {  // LaneStats as exported
    uint64_t subscription;
    int64_t capacity, pending, highWater;
    uint64_t accepted, delivered;
    uint64_t taskEnded, overflow, closeTimeout, laneEnded;
    uint64_t failures;
    bool ended;
  };
  EXPECT_EQ(sizeof(tavrin::DropCounts), 4 * sizeof(uint64_t))
      << "a drop reason was added: export it as tavrin_messages_dropped_total{reason=...}";
  EXPECT_EQ(sizeof(tavrin::TopicStats), sizeof(Figures))
      << "a figure was added to TopicStats: export it in tavrin/prometheus.hpp";
  EXPECT_EQ(sizeof(tavrin::LaneStats), sizeof(LaneFigures))
      << "a figure was added to LaneStats: export it in tavrin/prometheus.hpp";
}

// An AsyncTopic through its life: busy with a full backlog, then closed and
// drained; each state's every series against the figures it must show.
TEST(TopicMetricsFamilies, AsyncTopicValuesFollowItsState) {
  auto gate = kit::Channel<kit::Empty>::Make(0);
  auto entered = kit::Channel<int64_t>::Make(8);
  auto topic = tavrin::NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithMaxPending(2));
  ASSERT_FALSE(topic->Subscribe([gate, entered](int64_t v) {
    (void)entered.Send(v);
    (void)gate.Recv();  // held until the gate closes
    return true;
  }));
  auto metrics = prom::TopicMetrics::Make();
  auto [reg, err] = metrics->Register("orders", topic);
  ASSERT_FALSE(err);

  ASSERT_FALSE(topic->Publish(0));
  ASSERT_TRUE(tavrin::tests::RecvWithin(entered).has_value());  // 0 is being delivered
  ASSERT_FALSE(topic->Publish(1));
  ASSERT_FALSE(topic->Publish(2));
  ASSERT_TRUE(kit::Is(topic->Publish(3), tavrin::ErrTopicFull));
  ExpectSeries(metrics->Collect(), "orders",
               {{"tavrin_messages_published_total", {}, 3},
                {"tavrin_messages_delivered_total", {}, 0},
                {"tavrin_messages_dropped_total", {{"reason", "task_ended"}}, 0},
                {"tavrin_messages_refused_total", {{"reason", "full"}}, 1},
                {"tavrin_messages_refused_total", {{"reason", "closed"}}, 0},
                {"tavrin_failures_total", {}, 0},
                {"tavrin_pending_messages", {}, 3},  // 0 is in delivery: not delivered yet
                {"tavrin_subscribers", {}, 1},
                {"tavrin_topic_closed", {}, 0},
                {"tavrin_topic_drained", {}, 0}});

  (void)gate.Close();
  ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic));
  ASSERT_TRUE(kit::Is(topic->Publish(4), tavrin::ErrTopicClosed));
  ExpectSeries(metrics->Collect(), "orders",
               {{"tavrin_messages_published_total", {}, 3},
                {"tavrin_messages_delivered_total", {}, 3},
                {"tavrin_messages_refused_total", {{"reason", "full"}}, 1},
                {"tavrin_messages_refused_total", {{"reason", "closed"}}, 1},
                {"tavrin_pending_messages", {}, 0},
                {"tavrin_subscribers", {}, 0},
                {"tavrin_topic_closed", {}, 1},
                {"tavrin_topic_drained", {}, 1}});
}

struct Stop : kit::TaskExit {};

// Drops and failures, on an AsyncTopic whose delivery task ended with an
// exception and a SyncTopic whose subscriber threw: every series equals the
// topic's own snapshot, which is final for both.
TEST(TopicMetricsFamilies, DropsAndFailuresOfBothTopics) {
  auto gate = kit::Channel<kit::Empty>::Make(0);
  auto async = tavrin::NewAsyncTopic<int64_t>(kit::Background());
  ASSERT_FALSE(async->Subscribe([gate](int64_t v) {
    if (v == 0) (void)gate.Recv();  // hold the first until the rest is queued
    if (v == 2) throw Stop{};
    return true;
  }));
  for (int64_t i = 0; i < 10; ++i) ASSERT_FALSE(async->Publish(i));
  (void)gate.Close();
  ASSERT_TRUE(Eventually([&] { return async->Drained(); }));

  auto sync = tavrin::NewSyncTopic<int64_t>();
  ASSERT_FALSE(sync->Subscribe([](int64_t v) -> bool {
    if (v == 1) throw std::runtime_error("one");
    return true;
  }));
  for (int64_t i = 0; i < 4; ++i) {
    try {
      (void)sync->Publish(i);
    } catch (const std::runtime_error&) {
    }
  }

  auto metrics = prom::TopicMetrics::Make();
  auto [r1, e1] = metrics->Register("async", async);
  auto [r2, e2] = metrics->Register("sync", *sync);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  const auto fams = metrics->Collect();
  ASSERT_EQ(async->Stats().dropped.taskEnded, 8u);  // the scenario did what it meant to
  ASSERT_EQ(sync->Stats().failures, 1u);
  ExpectSeries(fams, "async", AllOf(async->Stats()));
  ExpectSeries(fams, "sync", AllOf(sync->Stats()));
  EXPECT_EQ(Topics(fams, "tavrin_subscribers"), (std::vector<std::string>{"async", "sync"}));
}

// A topic with lanes: each lane's series, labelled with its subscription;
// a lane's drops are the lane's, not the topic's (the topic delivered those
// messages, to the lane), and once drained both add up.
TEST(TopicMetricsFamilies, LanesAreSeriesOfTheirOwn) {
  auto gate = kit::Channel<kit::Empty>::Make(0);
  auto entered = kit::Channel<int64_t>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(kit::Background());
  ASSERT_FALSE(topic->Subscribe(
      [gate, entered](int64_t v) {
        (void)entered.TrySend(v);
        (void)gate.Recv();
        return true;
      },
      tavrin::WithLane(2)));
  ASSERT_FALSE(topic->Subscribe([](int64_t) { return true; }, tavrin::WithLane(8)));
  ASSERT_FALSE(topic->Publish(0));
  ASSERT_TRUE(tavrin::tests::RecvWithin(entered).has_value());
  for (int64_t i = 1; i < 6; ++i) ASSERT_FALSE(topic->Publish(i));  // 2 queued, 3 dropped
  ASSERT_TRUE(Eventually([&] { return topic->Stats().lanes[1].delivered == 6; }));

  auto metrics = prom::TopicMetrics::Make();
  auto [reg, err] = metrics->Register("lanes", topic);
  ASSERT_FALSE(err);
  const tavrin::TopicStats s = topic->Stats();
  const auto fams = metrics->Collect();
  ExpectSeries(fams, "lanes", AllOf(s));
  ExpectSeries(
      fams, "lanes",
      {{"tavrin_messages_dropped_total", {{"reason", "overflow"}}, 0.0},
       // two queued, and the one its held call is running on
       {"tavrin_lane_pending_messages", {{"subscription", "1"}}, 3.0},
       {"tavrin_lane_capacity_messages", {{"subscription", "1"}}, 2.0},
       {"tavrin_lane_high_water_messages", {{"subscription", "1"}}, 2.0},
       {"tavrin_lane_messages_accepted_total", {{"subscription", "1"}}, 6.0},
       {"tavrin_lane_messages_dropped_total", {{"subscription", "1"}, {"reason", "overflow"}}, 3.0},
       {"tavrin_lane_messages_delivered_total", {{"subscription", "2"}}, 6.0},
       {"tavrin_lane_ended", {{"subscription", "2"}}, 0.0}});
  (void)gate.Close();
  ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic));

  // Read back from the series of the drained topic: they add up.
  const auto drained = metrics->Collect();
  auto v = [&](const char* name, Labels l) {
    l["topic"] = "lanes";
    return Value(drained, name, l).value_or(-1);
  };
  double dropped = 0;
  for (const char* r : {"task_ended", "overflow", "close_timeout", "lane_ended"}) {
    dropped += v("tavrin_messages_dropped_total", {{"reason", r}});
  }
  EXPECT_EQ(v("tavrin_topic_drained", {}), 1.0);
  EXPECT_EQ(v("tavrin_messages_published_total", {}),
            v("tavrin_messages_delivered_total", {}) + dropped + v("tavrin_pending_messages", {}));
  for (const char* id : {"1", "2"}) {
    double laneDropped = 0;
    for (const char* r : {"overflow", "close_timeout", "lane_ended"}) {
      laneDropped += v("tavrin_lane_messages_dropped_total", {{"subscription", id}, {"reason", r}});
    }
    EXPECT_EQ(v("tavrin_lane_messages_accepted_total", {{"subscription", id}}),
              v("tavrin_lane_messages_delivered_total", {{"subscription", id}}) + laneDropped +
                  v("tavrin_lane_pending_messages", {{"subscription", id}}))
        << "lane " << id;
  }
}

TEST(TopicMetricsRegister, BadLabelsAreRefusedAndOthersExportedVerbatim) {
  struct Case {
    std::string label;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"\xff", false},              // never a UTF-8 byte
      {"ab\x80", false},            // stray continuation byte
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate, U+D800
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"x\xe2\x82", false},         // cut short
      {"orders", true},
      {"billing/eu-west 1", true},
      {"quote\" back\\slash\nnewline", true},               // escaped by the exposition
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6", true},  // é ✓ and a four-byte one
      {"\xed\x9f\xbf\xf4\x8f\xbf\xbf", true},               // U+D7FF and U+10FFFF, the edges
  };
  auto metrics = prom::TopicMetrics::Make();
  std::vector<std::unique_ptr<tavrin::SyncTopic<int>>> topics;
  std::vector<prom::Registration> regs;
  std::vector<std::string> exported;
  for (const Case& c : cases) {
    topics.push_back(tavrin::NewSyncTopic<int>());
    auto [reg, err] = metrics->Register(c.label, *topics.back());
    EXPECT_EQ(!err, c.valid) << "label " << testing::PrintToString(c.label);
    EXPECT_EQ(static_cast<bool>(reg), c.valid);
    if (err) {
      EXPECT_TRUE(kit::Is(err, prom::ErrInvalidLabel)) << err.message();
    }
    if (c.valid) exported.push_back(c.label);
    regs.push_back(std::move(reg));
  }
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_messages_published_total"), exported);
  regs.clear();  // before the topics they borrow
}

TEST(TopicMetricsRegister, ALabelOrATopicRegisteredTwiceIsRefused) {
  auto metrics = prom::TopicMetrics::Make();
  auto a = tavrin::NewAsyncTopic<int>(kit::Background());
  auto b = tavrin::NewAsyncTopic<int>(kit::Background());
  auto [ra, ea] = metrics->Register("a", a);
  ASSERT_FALSE(ea);

  struct Case {
    const char* what;
    std::pair<prom::Registration, tavrin::Error> got;
  };
  Case cases[] = {
      {"the same label, another topic", metrics->Register("a", b)},
      {"the same topic, another label", metrics->Register("a2", a)},
      {"the same topic by reference", metrics->Register("a3", *a)},
  };
  for (Case& c : cases) {
    EXPECT_TRUE(kit::Is(c.got.second, prom::ErrAlreadyRegistered)) << c.what;
    EXPECT_FALSE(c.got.first) << c.what;
  }
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"), std::vector<std::string>{"a"});
  EXPECT_EQ(metrics->Size(), 1u);

  // Reset frees both the label and the topic.
  ra.Reset();
  EXPECT_FALSE(ra);
  auto [rb, eb] = metrics->Register("a", b);
  auto [ra2, ea2] = metrics->Register("other", a);
  EXPECT_FALSE(eb);
  EXPECT_FALSE(ea2);
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"),
            (std::vector<std::string>{"a", "other"}));

  std::shared_ptr<tavrin::AsyncTopic<int>> none;
  auto [rn, en] = metrics->Register("none", none);
  EXPECT_TRUE(kit::Is(en, prom::ErrNoTopic));
  EXPECT_FALSE(rn);
  a->Close();  // a topic of a context that never ends lives until closed
  b->Close();
}

// A topic held weakly that goes: its series leave, its label is free, and
// its old handle, reset later, leaves the new registration under that label
// alone.
TEST(TopicMetricsLifetime, AGoneTopicLeavesAndItsLabelIsFree) {
  auto metrics = prom::TopicMetrics::Make();
  auto keep = tavrin::NewAsyncTopic<int>(kit::Background());
  auto old = tavrin::NewAsyncTopic<int>(kit::Background());
  std::weak_ptr<tavrin::AsyncTopic<int>> watch = old;
  auto [rk, ek] = metrics->Register("keep", keep);
  auto [rold, eold] = metrics->Register("t", old);
  ASSERT_FALSE(ek);
  ASSERT_FALSE(eold);
  ASSERT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"),
            (std::vector<std::string>{"keep", "t"}));

  old->Close();
  old.reset();
  // The registration does not keep the topic: it goes once its delivery
  // task has let go.
  ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"), std::vector<std::string>{"keep"});
  EXPECT_EQ(metrics->Size(), 1u);

  auto fresh = tavrin::NewSyncTopic<int>();
  auto [rnew, enew] = metrics->Register("t", *fresh);
  ASSERT_FALSE(enew) << enew.message();
  EXPECT_TRUE(rold) << "the old handle still holds its (now empty) registration";
  rold.Reset();  // must not remove the new "t"
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"),
            (std::vector<std::string>{"keep", "t"}));
  rnew.Reset();
  keep->Close();
}

TEST(TopicMetricsLifetime, HandlesMoveAndOutliveTheirTopicMetrics) {
  auto topic = tavrin::NewSyncTopic<int>();
  auto other = tavrin::NewSyncTopic<int>();
  auto metrics = prom::TopicMetrics::Make();
  prom::Registration outer;
  {
    auto [reg, err] = metrics->Register("t", *topic);
    ASSERT_FALSE(err);
    outer = std::move(reg);
    EXPECT_FALSE(reg);  // NOLINT(bugprone-use-after-move): moved-from is empty
  }
  EXPECT_EQ(metrics->Size(), 1u) << "the moved-from handle's end unregistered nothing";

  // Move-assigning over a live handle ends the registration it held.
  auto [second, err2] = metrics->Register("u", *other);
  ASSERT_FALSE(err2);
  outer = std::move(second);
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"), std::vector<std::string>{"u"});

  std::weak_ptr<prom::TopicMetrics> watch = metrics;
  metrics.reset();
  ASSERT_TRUE(watch.expired()) << "a handle does not keep its TopicMetrics";
  outer.Reset();  // nothing left to remove; must not touch the freed TopicMetrics
  EXPECT_FALSE(outer);
}

// Registrations come and go while scrapes run: every scrape shows each
// registered topic in every family (no half-registered topic), and a
// borrowed topic destroyed right after its Reset is never read again (the
// sanitizers would see it).
TEST(TopicMetricsLifetime, ScrapesWhileTopicsComeAndGo) {
  auto metrics = prom::TopicMetrics::Make();
  auto stay = tavrin::NewAsyncTopic<int>(kit::Background());
  auto [rs, es] = metrics->Register("stay", stay);
  ASSERT_FALSE(es);
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::jthread scraper([&] {
    while (!done.load()) {
      const auto fams = metrics->Collect();
      const std::vector<std::string> first = Topics(fams, "tavrin_messages_published_total");
      EXPECT_FALSE(first.empty());
      for (const MetricFamily& f : fams) {
        // Several series per topic: one per reason.
        if (f.name == "tavrin_messages_refused_total" ||
            f.name == "tavrin_messages_dropped_total") {
          continue;
        }
        EXPECT_EQ(Topics(fams, f.name), first) << f.name;
      }
      scrapes.fetch_add(1);
    }
  });
  std::jthread publisher([&] {
    for (int i = 0; !done.load(); ++i) (void)stay->Publish(i);
  });
  for (int i = 0; i < 300; ++i) {
    auto borrowed = std::make_unique<tavrin::SyncTopic<int>>();
    auto held = std::shared_ptr<tavrin::SyncTopic<int>>(tavrin::NewSyncTopic<int>());
    auto [r1, e1] = metrics->Register("borrowed", *borrowed);
    auto [r2, e2] = metrics->Register("held", held);
    ASSERT_FALSE(e1);
    ASSERT_FALSE(e2);
    (void)borrowed->Publish(i);
    r1.Reset();
    borrowed.reset();  // right after its Reset
    held.reset();      // with its registration still in place
  }
  ASSERT_TRUE(Eventually([&] { return scrapes.load() > 10; }));
  done.store(true);
  publisher.join();
  scraper.join();
  EXPECT_EQ(Topics(metrics->Collect(), "tavrin_subscribers"), std::vector<std::string>{"stay"});
  stay->Close();
}

}  // namespace
