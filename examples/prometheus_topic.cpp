// Two topics of a service, watched by Prometheus: their statistics are
// served on /metrics, read from each topic only when a scrape comes.
//
//   build/default/example_prometheus_topic            # serves until Ctrl-C
//   curl -s http://127.0.0.1:9464/metrics | grep '^tavrin_'
//
// Options: --listen ADDRESS:PORT (default 127.0.0.1:9464; port 0 picks a
// free one) and --seconds N (stop after N seconds). It publishes an order
// every millisecond on an AsyncTopic and an audit line per order on a
// SyncTopic; at the end it prints what a scrape would read at that moment.
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/prometheus.hpp"
#include "tavrin/sync.hpp"

namespace {

std::atomic<bool> stop{false};

void OnSignal(int) { stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9464";
  double seconds = 0;  // 0: until a signal
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) {
      listen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--listen ADDRESS:PORT] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto orders = tavrin::NewAsyncTopic<int64_t>(ctx, tavrin::WithMaxPending(10000));
  auto audit = tavrin::NewSyncTopic<int64_t>();
  (void)orders->Subscribe([](int64_t) { return true; });  // e.g. the order book
  (void)orders->Subscribe([&audit](int64_t id) {          // and the audit trail
    (void)audit->Publish(id);
    return true;
  });
  (void)audit->Subscribe([](int64_t) { return true; });

  // One TopicMetrics serves every topic of the process, each under its own
  // `topic` label, beside any prometheus::Registry on the same exposer.
  auto metrics = tavrin::prom::TopicMetrics::Make();
  prometheus::Exposer exposer(listen);
  exposer.RegisterCollectable(metrics);
  // The AsyncTopic is held weakly. The SyncTopic, owned by its unique_ptr,
  // is borrowed: its Registration, declared after it, is destroyed first.
  auto [ordersReg, err1] = metrics->Register("orders", orders);
  auto [auditReg, err2] = metrics->Register("audit", *audit);
  if (err1 || err2) {
    std::fprintf(stderr, "register: %s\n", std::string((err1 ? err1 : err2).message()).c_str());
    return 1;
  }
  std::printf("serving http://127.0.0.1:%d/metrics\n", exposer.GetListeningPorts().at(0));
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  for (int64_t id = 0; !stop.load(); ++id) {
    (void)orders->Publish(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (seconds > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) {
      break;
    }
  }

  // Closed and drained, the orders topic shows its final counts.
  cancel();
  auto [wait, cancelWait] =
      tavrin::kit::WithTimeout(tavrin::kit::Background(), std::chrono::seconds(10));
  const bool drained = !orders->WaitDrained(wait);
  cancelWait();
  std::cout << prometheus::TextSerializer().Serialize(metrics->Collect());
  return drained ? 0 : 1;
}
