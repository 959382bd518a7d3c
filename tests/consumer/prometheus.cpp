// A user's program over tavrin's prometheus component, built by
// tools/package-test with strict warnings as errors against the target
// tavrin::prometheus alone: that target must bring prometheus-cpp's core
// (its headers and its library). Exits 0 only when a topic's figures come
// out of a scrape as the topic counted them.
#include <prometheus/text_serializer.h>

#include <tavrin/prometheus.hpp>
#include <tavrin/sync.hpp>

#include <cstdio>
#include <string>

int main() {
  auto topic = tavrin::NewSyncTopic<int>();
  (void)topic->Subscribe([](int) { return true; });
  for (int i = 0; i < 3; ++i) (void)topic->Publish(i);

  auto metrics = tavrin::prom::TopicMetrics::Make();
  auto [reg, err] = metrics->Register("orders", *topic);
  auto [dup, dupErr] = metrics->Register("orders", *topic);
  const std::string text = prometheus::TextSerializer().Serialize(metrics->Collect());
  reg.Reset();

  int failures = 0;
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "consumer_prometheus: FAILED: %s\n", what);
      ++failures;
    }
  };
  check(!err, "Register");
  check(tavrin::kit::Is(dupErr, tavrin::prom::ErrAlreadyRegistered), "a second Register refused");
  check(text.find("tavrin_messages_delivered_total{topic=\"orders\"} 3\n") != std::string::npos,
        "the scrape shows the deliveries");
  if (failures == 0) std::printf("consumer_prometheus: ok\n");
  return failures == 0 ? 0 : 1;
}
