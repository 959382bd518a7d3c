// Publishing with the prometheus component attached: the publish rows of
// publish_bench.cpp for 10 and 10K NoOp subscribers, on both topics, timed
// the same way, with the topic registered on a TopicMetrics that a scraper
// thread collects and serializes (as an exposer does) every millisecond, a
// thousand times more often than a Prometheus server usually scrapes.
// bench/run sets each against the unattached row of the same run: the
// component adds nothing to the publish path, so the ratio should be 1
// within the run's noise. Built into tavrin_bench only where the component
// is (cmake/prometheus.cmake).
#include <prometheus/text_serializer.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/prometheus.hpp"
#include "tavrin/sync.hpp"

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

// Registers a topic on a TopicMetrics of its own and scrapes it every
// millisecond until destroyed. Destroy it before the topic.
class Scraper {
 public:
  template <class TopicRef>
  Scraper(benchmark::State& state, const TopicRef& topic) : state_(state) {
    auto [reg, err] = metrics_->Register("bench", topic);
    if (err) {
      state.SkipWithError("TopicMetrics refused the topic");
      return;
    }
    reg_ = std::move(reg);
    thread_ = std::jthread([this](std::stop_token stop) {
      const prometheus::TextSerializer text;
      while (!stop.stop_requested()) {
        bytes_ += text.Serialize(metrics_->Collect()).size();
        ++scrapes_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;
  ~Scraper() {
    thread_ = {};  // requests the stop and joins
    reg_.Reset();
    state_.counters["scrapes"] = static_cast<double>(scrapes_);
    if (scrapes_ > 0 && bytes_ == 0) state_.SkipWithError("the scrapes exposed nothing");
  }

 private:
  benchmark::State& state_;
  std::shared_ptr<tavrin::prom::TopicMetrics> metrics_ = tavrin::prom::TopicMetrics::Make();
  tavrin::prom::Registration reg_;
  int64_t scrapes_ = 0;
  std::size_t bytes_ = 0;
  std::jthread thread_;  // last: stopped first
};

void AsyncTopicPublishScraped(benchmark::State& state, const Row& row) {
  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto ready = Channel<Empty>::Make(1);
  auto closed = Channel<Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithOnSubscribe([ready, want = row.setup.Count](int64_t n) {
        if (n == want) (void)ready.Send({});
      }),
      tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  for (int64_t i = 0; i < row.setup.Count; ++i) {
    if (topic->Subscribe(row.setup.Subscriber)) {
      state.SkipWithError("AsyncTopic refused a subscription");
      cancel();
      return;
    }
  }
  (void)ready.Recv();

  {
    Scraper scraper(state, topic);
    int64_t msg = 0;
    for (auto _ : state) (void)topic->Publish(msg++);
  }

  // Untimed: the topic delivers everything it accepted, then closes.
  cancel();
  if (!closed.Recv()) state.SkipWithError("AsyncTopic never called onClose");
}

void SyncTopicPublishScraped(benchmark::State& state, const Row& row) {
  auto topic = tavrin::NewSyncTopic<int64_t>();
  for (int64_t i = 0; i < row.setup.Count; ++i) (void)topic->Subscribe(row.setup.Subscriber);

  Scraper scraper(state, *topic);
  int64_t msg = 0;
  for (auto _ : state) (void)topic->Publish(msg++);
}

}  // namespace

void RegisterPrometheusBenchmarks() {
  for (const Row& row : publishRows()) {
    if (row.setup.Name != "10 NoOp Subscribers" && row.setup.Name != "10K NoOp Subscribers") {
      continue;
    }
    benchmark::RegisterBenchmark(("AsyncTopic_PublishScraped/" + row.setup.Name).c_str(),
                                 AsyncTopicPublishScraped, row)
        ->Iterations(row.asyncIterations);
    benchmark::RegisterBenchmark(("SyncTopic_PublishScraped/" + row.setup.Name).c_str(),
                                 SyncTopicPublishScraped, row);
  }
}

}  // namespace tavrin_bench
