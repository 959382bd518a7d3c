// End to end against a real Prometheus server: the server scrapes a
// prometheus::Exposer serving a TopicMetrics in this process, and the values
// it stored are read back through its query API (/api/v1/query). Skipped,
// saying why, only where the server is not installed (tools/deps.list
// installs it).
#include <prometheus/exposer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/patience.hpp"
#include "tests/prometheus/server.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/prometheus.hpp"
#include "tavrin/sync.hpp"

#ifndef TAVRIN_PROMETHEUS_SERVER
#define TAVRIN_PROMETHEUS_SERVER "prometheus"
#endif

namespace {

namespace kit = tavrin::kit;
namespace prom = tavrin::prom;
using tavrin::tests::Eventually;
using tavrin::tests::PrometheusServer;

// A PromQL selector of `metric` for topic `label`, which may hold quotes,
// backslashes and newlines (escaped here as PromQL strings are).
std::string Sel(const std::string& metric, const std::string& label, const std::string& more = "") {
  std::string quoted;
  for (char c : label) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return metric + "{job=\"tavrin\",topic=\"" + quoted + "\"" + more + "}";
}

TEST(PrometheusServerTest, ScrapesTheTopicsAndSeesAGoneTopicLeave) {
  PrometheusServer server(TAVRIN_PROMETHEUS_SERVER);
  if (!server.Installed()) {
    GTEST_SKIP() << "no Prometheus server at " << TAVRIN_PROMETHEUS_SERVER
                 << " (Debian package prometheus; tools/deps installs it)";
  }

  // The topics: an AsyncTopic with two subscribers, closed after its
  // messages, and a SyncTopic under a label that needs escaping, whose
  // subscriber threw once.
  const std::string odd = "billing/eu \"west\"\\1 \xce\xb2";  // quotes, backslash, UTF-8
  auto orders = tavrin::NewAsyncTopic<int64_t>(kit::Background());
  auto audit = tavrin::NewSyncTopic<int64_t>();
  std::atomic<int64_t> seen{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(orders->Subscribe([&seen](int64_t) {
      seen.fetch_add(1);
      return true;
    }));
  }
  ASSERT_FALSE(audit->Subscribe([](int64_t v) -> bool {
    if (v == 3) throw std::runtime_error("three");
    return true;
  }));

  auto metrics = prom::TopicMetrics::Make();
  prometheus::Exposer exposer("127.0.0.1:0", 1);
  exposer.RegisterCollectable(metrics);
  ASSERT_EQ(exposer.GetListeningPorts().size(), 1u);
  const int exposerPort = exposer.GetListeningPorts()[0];
  auto [ordersReg, e1] = metrics->Register("orders", orders);
  auto [auditReg, e2] = metrics->Register(odd, *audit);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);

  for (int64_t i = 0; i < 100; ++i) ASSERT_FALSE(orders->Publish(i));
  for (int64_t i = 0; i < 5; ++i) {
    try {
      (void)audit->Publish(i);
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(Eventually([&] { return orders->Stats().delivered == 100; }));
  orders->Close();
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), tavrin::tests::kPatience);
  ASSERT_FALSE(orders->WaitDrained(ctx));
  cancel();
  ASSERT_TRUE(kit::Is(orders->Publish(100), tavrin::ErrTopicClosed));
  ASSERT_EQ(seen.load(), 200);

  ASSERT_TRUE(server.Start({"127.0.0.1:" + std::to_string(exposerPort)}))
      << "the Prometheus server did not start:\n"
      << server.Log();

  struct Case {
    std::string query;
    double want;
  };
  const Case cases[] = {
      {"up{job=\"tavrin\"}", 1},  // the scrape itself succeeded
      {Sel("tavrin_messages_published_total", "orders"), 100},
      {Sel("tavrin_messages_delivered_total", "orders"), 100},
      {Sel("tavrin_messages_refused_total", "orders", ",reason=\"closed\""), 1},
      {Sel("tavrin_messages_refused_total", "orders", ",reason=\"full\""), 0},
      {Sel("tavrin_messages_dropped_total", "orders", ",reason=\"task_ended\""), 0},
      {Sel("tavrin_pending_messages", "orders"), 0},
      {Sel("tavrin_subscribers", "orders"), 0},  // a drained topic holds none
      {Sel("tavrin_topic_closed", "orders"), 1},
      {Sel("tavrin_topic_drained", "orders"), 1},
      {Sel("tavrin_messages_published_total", odd), 5},
      {Sel("tavrin_messages_delivered_total", odd), 4},
      {Sel("tavrin_failures_total", odd), 1},
      {Sel("tavrin_subscribers", odd), 1},  // a SyncTopic keeps a thrower
      {Sel("tavrin_topic_closed", odd), 0},
      {"count(count by (topic) ({job=\"tavrin\",__name__=~\"tavrin_.*\"}))", 2},
  };
  for (const Case& c : cases) {
    std::string last;
    EXPECT_TRUE(server.QueryReaches(c.query, c.want, &last))
        << c.query << " never read " << c.want << "; last answer: " << last;
  }

  // The SyncTopic goes on counting between scrapes.
  for (int64_t i = 5; i < 50; ++i) (void)audit->Publish(i);
  std::string last;
  EXPECT_TRUE(server.QueryReaches(Sel("tavrin_messages_published_total", odd), 50, &last)) << last;

  // A topic held weakly that is gone leaves the scrape, and Prometheus marks
  // its series stale: the instant query finds nothing.
  std::weak_ptr<tavrin::AsyncTopic<int64_t>> watch = orders;
  orders.reset();
  ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(server.QueryEmpties(Sel("tavrin_messages_published_total", "orders"), &last)) << last;
  EXPECT_TRUE(server.QueryReaches(Sel("tavrin_messages_published_total", odd), 50, &last)) << last;

  server.Stop();
  auditReg.Reset();  // before the SyncTopic it borrows
}

}  // namespace
