// tavrin_nats_bench: the bridge against the raw NATS C client, through one
// nats-server on loopback that the benchmark starts itself, in the same run.
//
//   throughput  64-byte payloads, one publisher to one subscriber:
//     nats/core/raw         natsConnection_Publish loop -> subscription callback
//     nats/core/bridge      AsyncTopic -> export -> import -> AsyncTopic subscriber
//     nats/core/export      the bridge's export -> raw subscription
//     nats/core/import      raw publish loop -> the bridge's import
//     nats/jetstream/*      the same with js_PublishAsync (window 1024) and a
//                           durable push consumer acking each message, against
//                           the durable export (window 1024) and import
//     nats/jetstream/raw-ids the raw publisher with a message id each, as the
//                           durable export sends (the server then deduplicates)
//     nats/topic-only       one AsyncTopic, publisher to subscriber, no server
//   Like with like: on either side the raw client does the work the bridge
//   does for its user. Each raw publish sends a std::string made for it, as
//   each bridge publish hands the topic a std::string of its own; each raw
//   receipt decodes the payload into a std::string and hands it to a
//   consumer callback of the same type as a topic's subscriber (a JetStream
//   one acknowledges after the consumer returned, as the durable import
//   does after delivery). What remains between the two is what the bridge
//   itself costs: the topics' hand-offs and the bridge's bookkeeping.
//   latency     one message at a time, publisher to subscriber, p50 and p99:
//     nats/latency/{raw,bridge}/{flusher,asap}: the client's default flusher,
//     or ConnectionOptions::sendAsap, the same choice for both.
//     nats/latency/topic-hop: one hop through an idle AsyncTopic, no server.
//   a topic's own rate with an export on it: four producer threads publish
//   int64 messages on one AsyncTopic with one direct subscriber that counts;
//   each iteration ends once that subscriber has them all:
//     nats/topic-burst/{alone,export}  bursts of half the export lane's
//                                  capacity, the export sending each burst
//                                  before the next (untimed): an export
//                                  that keeps up
//     nats/topic-load/alone        sustained, no export
//     nats/topic-load/export       sustained, with an export of the topic
//                                  (defaults): the export's own pace
//     nats/topic-load/export-drop  the same with a lane that drops the newest
//                                  when full: the cost on the delivery task
//                                  alone, whatever the export's pace
//
// After the runs it prints bridge/raw ratios (medians of the repetitions):
// quote those, not the absolute figures, on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/nats.hpp"
#include "tests/nats/server.hpp"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int kPayload = 64;
constexpr uint64_t kCoreBatch = 200'000;
constexpr uint64_t kJsBatch = 50'000;
constexpr int kLatencySamples = 2'000;

tests::NatsServer* server = nullptr;

nats::Connection Connect(bool asap = false) {
  nats::ConnectionOptions o;
  o.sendAsap = asap;
  auto [conn, err] = nats::Connect(server->Url(), o);
  if (err) {
    std::fprintf(stderr, "%s\n", std::string(err.message()).c_str());
    std::abort();
  }
  return conn;
}

// Spins (yielding) until `counter` reaches `target`.
void AwaitCount(const std::atomic<uint64_t>& counter, uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// One side of a throughput run: the publisher or the subscriber, either the
// raw client or the bridge, over its own connection.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends `msg`, a value made for this one message.
  virtual void Send(std::string msg) = 0;
  virtual void EndBatch() {}
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  std::atomic<uint64_t> got{0};
};

// The consumer every receiver hands each decoded message to: a callback of
// a topic subscriber's type that counts.
Subscriber<std::string> Counter(std::atomic<uint64_t>* counter) {
  return [counter](std::string) {
    counter->fetch_add(1, std::memory_order_release);
    return true;
  };
}

// A raw receipt: the payload decoded into a value that the consumer owns.
void Consume(natsMsg* m, const Subscriber<std::string>& consumer) {
  const char* data = natsMsg_GetData(m);
  std::string value(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(m)));
  (void)consumer(std::move(value));
}

extern "C" void ConsumeMsg(natsConnection*, natsSubscription*, natsMsg* m, void* c) {
  Consume(m, *static_cast<const Subscriber<std::string>*>(c));
  natsMsg_Destroy(m);
}

extern "C" void ConsumeAndAckMsg(natsConnection*, natsSubscription*, natsMsg* m, void* c) {
  Consume(m, *static_cast<const Subscriber<std::string>*>(c));
  natsMsg_Ack(m, nullptr);
  natsMsg_Destroy(m);
}

class RawCorePublisher final : public Publisher {
 public:
  explicit RawCorePublisher(std::string subject) : subject_(std::move(subject)) {}
  void Send(std::string p) override {
    natsConnection_Publish(conn_.Native(), subject_.c_str(), p.data(), static_cast<int>(p.size()));
  }
  void EndBatch() override { (void)conn_.Flush(std::chrono::seconds(30)); }

 private:
  nats::Connection conn_ = Connect();
  std::string subject_;
};

class RawJsPublisher final : public Publisher {
 public:
  RawJsPublisher(std::string subject, bool ids) : subject_(std::move(subject)), ids_(ids) {
    jsOptions o;
    jsOptions_Init(&o);
    o.PublishAsync.MaxPending = 1024;
    natsConnection_JetStream(&js_, conn_.Native(), &o);
  }
  ~RawJsPublisher() override { jsCtx_Destroy(js_); }
  void Send(std::string p) override {
    jsPubOptions* opts = nullptr;
    jsPubOptions o;
    std::string id;
    if (ids_) {  // a message id each, as the durable export sends
      jsPubOptions_Init(&o);
      id = "raw-" + std::to_string(++n_);
      o.MsgId = id.c_str();
      opts = &o;
    }
    js_PublishAsync(js_, subject_.c_str(), p.data(), static_cast<int>(p.size()), opts);
  }
  void EndBatch() override {
    jsPubOptions o;
    jsPubOptions_Init(&o);
    o.MaxWait = 30000;
    js_PublishAsyncComplete(js_, &o);
  }

 private:
  nats::Connection conn_ = Connect();
  std::string subject_;
  bool ids_;
  uint64_t n_ = 0;
  jsCtx* js_ = nullptr;
};

// Publishes on an AsyncTopic exported by the core or the durable export.
class BridgePublisher final : public Publisher {
 public:
  BridgePublisher(const std::string& subject, bool durable) {
    auto subscribed = std::make_shared<std::atomic<bool>>(false);
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    cancel_ = cancel;
    topic_ = NewAsyncTopic<std::string>(
        ctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); }));
    if (durable) {
      nats::DurableExportOptions o;
      o.window = 1024;
      durable_ = nats::NewDurableExport(conn_, *topic_, subject, nats::StringCodec(), o).first;
    } else {
      core_ = nats::NewExport(conn_, *topic_, subject, nats::StringCodec()).first;
    }
    while (!subscribed->load()) std::this_thread::yield();
  }
  ~BridgePublisher() override {
    cancel_();
    if (core_) (void)core_.Wait();
    if (durable_) (void)durable_.Wait();
  }
  void Send(std::string p) override { (void)topic_->Publish(std::move(p)); }

 private:
  nats::Connection conn_ = Connect();
  kit::CancelFunc cancel_ = kit::WithCancel(kit::Background()).second;
  std::shared_ptr<AsyncTopic<std::string>> topic_;
  nats::Export core_;
  nats::DurableExport durable_;
};

class RawCoreReceiver final : public Receiver {
 public:
  explicit RawCoreReceiver(const std::string& subject) {
    natsConnection_Subscribe(&sub_, conn_.Native(), subject.c_str(), &ConsumeMsg, &consumer_);
    natsSubscription_SetPendingLimits(sub_, -1, -1);
    (void)conn_.Flush(std::chrono::seconds(5));
  }
  ~RawCoreReceiver() override {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }

 private:
  Subscriber<std::string> consumer_ = Counter(&got);
  nats::Connection conn_ = Connect();
  natsSubscription* sub_ = nullptr;
};

class RawJsReceiver final : public Receiver {
 public:
  RawJsReceiver(const std::string& subject, const std::string& durable) {
    natsConnection_JetStream(&js_, conn_.Native(), nullptr);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.ManualAck = true;
    so.Config.Durable = durable.c_str();
    so.Config.MaxAckPending = 4096;
    js_Subscribe(&sub_, js_, subject.c_str(), &ConsumeAndAckMsg, &consumer_, nullptr, &so, nullptr);
    natsSubscription_SetPendingLimits(sub_, -1, -1);
  }
  ~RawJsReceiver() override {
    natsSubscription_Destroy(sub_);
    jsCtx_Destroy(js_);
  }

 private:
  Subscriber<std::string> consumer_ = Counter(&got);
  nats::Connection conn_ = Connect();
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

// Publishes on a SyncTopic exported by the core export: the topic's
// delivery is the publisher's own thread.
class SyncBridgePublisher final : public Publisher {
 public:
  explicit SyncBridgePublisher(const std::string& subject) {
    exp_ = nats::NewExport(conn_, *topic_, subject, nats::StringCodec()).first;
  }
  ~SyncBridgePublisher() override {
    topic_.reset();  // the export finishes once its topic is gone
    (void)exp_.Wait();
  }
  void Send(std::string p) override { (void)topic_->Publish(std::move(p)); }

 private:
  nats::Connection conn_ = Connect();
  std::unique_ptr<SyncTopic<std::string>> topic_ = NewSyncTopic<std::string>();
  nats::Export exp_;
};

// Counts what a core import into a SyncTopic delivers, on the client's
// subscription thread.
class SyncBridgeReceiver final : public Receiver {
 public:
  explicit SyncBridgeReceiver(const std::string& subject) {
    (void)topic_->Subscribe(Counter(&got));
    imp_ = nats::NewImport<std::string>(conn_, ctx_, subject, nats::StringCodec(), *topic_).first;
    (void)conn_.Flush(std::chrono::seconds(5));
  }
  ~SyncBridgeReceiver() override {
    cancel_();
    (void)imp_.Ended().Recv();
  }

 private:
  nats::Connection conn_ = Connect();
  std::unique_ptr<SyncTopic<std::string>> topic_ = NewSyncTopic<std::string>();
  std::pair<kit::Context, kit::CancelFunc> cc_ = kit::WithCancel(kit::Background());
  kit::Context ctx_ = cc_.first;
  kit::CancelFunc cancel_ = cc_.second;
  nats::Import<std::string> imp_;
};

// Counts what the topic of a core or durable import delivers.
class BridgeReceiver final : public Receiver {
 public:
  BridgeReceiver(const std::string& subjectOrStream, const std::string& durable) {
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    cancel_ = cancel;
    Subscriber<std::string> count = Counter(&got);
    if (durable.empty()) {
      core_ = nats::NewImport<std::string>(conn_, ctx, subjectOrStream, nats::StringCodec()).first;
      (void)core_.Topic()->Subscribe(count);
      (void)conn_.Flush(std::chrono::seconds(5));
    } else {
      nats::DurableImportOptions<std::string> o;
      o.subscribers = {count};
      durable_ = nats::NewDurableImport<std::string>(conn_, ctx, subjectOrStream, durable,
                                                     nats::StringCodec(), o)
                     .first;
    }
  }
  ~BridgeReceiver() override {
    cancel_();
    if (core_) (void)core_.Ended().Recv();
    if (durable_) (void)durable_.Ended().Recv();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the topic's last deliveries
  }

 private:
  nats::Connection conn_ = Connect();
  kit::CancelFunc cancel_ = kit::WithCancel(kit::Background()).second;
  nats::Import<std::string> core_;
  nats::DurableImport<std::string> durable_;
};

// Throughput through the server: `bridgeOut` publishes through an export,
// `bridgeIn` receives through an import; JetStream when `js`.
void Throughput(benchmark::State& state, bool js, bool bridgeOut, bool bridgeIn, bool ids = false,
                bool sync = false) {
  static int run = 0;
  const std::string tag = std::to_string(++run);
  const std::string subject = "bench." + tag;
  const std::string stream = "BENCH" + tag;
  std::unique_ptr<Publisher> pub;
  std::unique_ptr<Receiver> recv;
  if (js) {
    (void)nats::EnsureStream(Connect(), {stream, {subject}});
    recv = bridgeIn ? std::unique_ptr<Receiver>(new BridgeReceiver(stream, "d" + tag))
                    : std::unique_ptr<Receiver>(new RawJsReceiver(subject, "d" + tag));
    pub = bridgeOut ? std::unique_ptr<Publisher>(new BridgePublisher(subject, true))
                    : std::unique_ptr<Publisher>(new RawJsPublisher(subject, ids));
  } else if (sync) {
    recv = std::make_unique<SyncBridgeReceiver>(subject);
    pub = std::make_unique<SyncBridgePublisher>(subject);
  } else {
    recv = bridgeIn ? std::unique_ptr<Receiver>(new BridgeReceiver(subject, ""))
                    : std::unique_ptr<Receiver>(new RawCoreReceiver(subject));
    pub = bridgeOut ? std::unique_ptr<Publisher>(new BridgePublisher(subject, false))
                    : std::unique_ptr<Publisher>(new RawCorePublisher(subject));
  }
  const uint64_t batch = js ? kJsBatch : kCoreBatch;
  const std::string payload(kPayload, 'x');
  uint64_t target = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < batch; ++i) pub->Send(std::string(payload));
    pub->EndBatch();
    AwaitCount(recv->got, target += batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  pub.reset();
  recv.reset();
}

// The bound the bridge works within: one AsyncTopic, publisher to
// subscriber, no server.
void TopicOnly(benchmark::State& state) {
  auto got = std::make_shared<std::atomic<uint64_t>>(0);
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<std::string>(
      ctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); }));
  (void)topic->Subscribe([got](std::string) {
    got->fetch_add(1, std::memory_order_release);
    return true;
  });
  while (!subscribed->load()) std::this_thread::yield();
  const std::string payload(kPayload, 'x');
  uint64_t target = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < kCoreBatch; ++i) (void)topic->Publish(std::string(payload));
    AwaitCount(*got, target += kCoreBatch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCoreBatch));
  cancel();
}

// A topic's delivery rate to a direct subscriber with four producers, with
// or without an export on the topic (`load`: none, the export's default
// lane, or a lane that drops when full). The producers live for the whole
// run and start each iteration together; the iteration's time runs from
// that start until the direct subscriber has counted every message.
//  - sustained (`burst` false): 4 x 50,000 messages an iteration, and what
//    the export has not sent yet is carried into the next one, so a lane
//    that waits for room holds the topic to the export's own pace once it
//    is full: the rate is the sustained one, bounded by the client's.
//  - burst: 4 x 8,192 messages an iteration, half the lane's capacity;
//    between iterations, untimed, the export sends them all: what an export
//    that keeps up costs the topic's delivery.
enum class ExportLoad { kNone, kDefault, kDropping };
void TopicLoad(benchmark::State& state, ExportLoad load, bool burst) {
  constexpr int kProducers = 4;
  const int64_t perProducer = burst ? 8'192 : 50'000;
  const int64_t perIteration = kProducers * perProducer;
  struct alignas(64) Count {
    std::atomic<int64_t> n{0};
  };
  auto got = std::make_shared<Count>();
  auto subscribed = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<int64_t>(
      ctx, WithOnSubscribe([subscribed](int64_t n) { subscribed->store(static_cast<int>(n)); }));
  (void)topic->Subscribe([got](const int64_t&) {
    const int64_t n = got->n.load(std::memory_order_relaxed) + 1;
    got->n.store(n, std::memory_order_release);  // the only writer: the delivery task
    return true;
  });
  nats::Connection conn;
  nats::Export exp;
  int subscribers = 1;
  if (load != ExportLoad::kNone) {
    conn = Connect();
    nats::ExportOptions o;
    if (load == ExportLoad::kDropping)
      o.lane = WithLane(kDefaultLaneCapacity, Overflow::kDropNewest);
    exp = nats::NewExport(conn, *topic, "bench.load", nats::TrivialCodec<int64_t>(), o).first;
    subscribers = 2;
  }
  while (subscribed->load() < subscribers) std::this_thread::yield();

  std::barrier start(kProducers + 1);
  bool stop = false;  // written before the barrier the producers pass
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        for (int64_t k = 0; k < perProducer; ++k) (void)topic->Publish(p * perProducer + k);
      }
    });
  }
  int64_t target = 0;
  for (auto _ : state) {
    target += perIteration;
    auto t0 = Clock::now();
    start.arrive_and_wait();
    while (got->n.load(std::memory_order_acquire) < target) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (burst && exp) {
      while (exp.Stats().sent < static_cast<uint64_t>(target)) std::this_thread::yield();
    }
  }
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : producers) t.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perIteration);
  cancel();
  if (exp) {
    (void)exp.Wait();
    state.counters["export_sent"] = static_cast<double>(exp.Stats().sent);
  }
}

// Runs the latency loop: kLatencySamples messages per iteration, each timed
// from `send()` until `got` has counted it, with `pause` slept after each;
// reports the p50 and p99 in microseconds.
template <class Send>
void MeasureLatency(benchmark::State& state, const std::atomic<uint64_t>& got, Send send,
                    std::chrono::microseconds pause = {}) {
  std::vector<double> us;
  uint64_t n = got.load();
  for (auto _ : state) {
    for (int i = 0; i < kLatencySamples; ++i) {
      auto t0 = Clock::now();
      send();
      AwaitCount(got, ++n);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void LatencyRaw(benchmark::State& state, bool asap) {
  nats::Connection pub = Connect(asap), sub = Connect(asap);
  std::atomic<uint64_t> got{0};
  Subscriber<std::string> consumer = Counter(&got);
  natsSubscription* s = nullptr;
  natsConnection_Subscribe(&s, sub.Native(), "bench.lat.raw", &ConsumeMsg, &consumer);
  (void)sub.Flush(std::chrono::seconds(5));
  const std::string payload(kPayload, 'x');
  MeasureLatency(state, got, [&] {
    std::string msg = payload;
    natsConnection_Publish(pub.Native(), "bench.lat.raw", msg.data(), kPayload);
  });
  natsSubscription_Unsubscribe(s);
  natsSubscription_Destroy(s);
}

void LatencyBridge(benchmark::State& state, bool asap) {
  nats::Connection pub = Connect(asap), sub = Connect(asap);
  auto got = std::make_shared<std::atomic<uint64_t>>(0);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] =
      nats::NewImport<std::string>(sub, ctx, "bench.lat.bridge", nats::StringCodec());
  (void)imp.Topic()->Subscribe(Counter(got.get()));
  (void)sub.Flush(std::chrono::seconds(5));
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  auto [tctx, tcancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<std::string>(
      tctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); }));
  auto [exp, eerr] = nats::NewExport(pub, *topic, "bench.lat.bridge", nats::StringCodec());
  while (!subscribed->load()) std::this_thread::yield();
  const std::string payload(kPayload, 'x');
  MeasureLatency(state, *got, [&] { (void)topic->Publish(std::string(payload)); });
  tcancel();
  (void)exp.Wait();
  cancel();
  (void)imp.Ended().Recv();
}

// What one hop through an idle AsyncTopic adds to a message's latency, no
// server: the bridge with sendAsap makes two such hops (the exported topic
// and the import's topic) that the raw client does not.
// The same through SyncTopics at both ends: the export encodes and sends
// on the publisher's thread, the import delivers on the client's
// subscription thread; no delivery task between.
void LatencyBridgeSync(benchmark::State& state, bool asap) {
  nats::Connection pub = Connect(asap), sub = Connect(asap);
  auto got = std::make_shared<std::atomic<uint64_t>>(0);
  auto into = NewSyncTopic<std::string>();
  (void)into->Subscribe(Counter(got.get()));
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] =
      nats::NewImport<std::string>(sub, ctx, "bench.lat.sync", nats::StringCodec(), *into);
  (void)sub.Flush(std::chrono::seconds(5));
  auto topic = NewSyncTopic<std::string>();
  auto [exp, eerr] = nats::NewExport(pub, *topic, "bench.lat.sync", nats::StringCodec());
  const std::string payload(kPayload, 'x');
  MeasureLatency(state, *got, [&] { (void)topic->Publish(std::string(payload)); });
  topic.reset();
  (void)exp.Wait();
  cancel();
  (void)imp.Ended().Recv();
}

void LatencyTopicHop(benchmark::State& state) {
  auto got = std::make_shared<std::atomic<uint64_t>>(0);
  auto subscribed = std::make_shared<std::atomic<bool>>(false);
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto topic = NewAsyncTopic<std::string>(
      ctx, WithOnSubscribe([subscribed](int64_t) { subscribed->store(true); }));
  (void)topic->Subscribe(Counter(got.get()));
  while (!subscribed->load()) std::this_thread::yield();
  const std::string payload(kPayload, 'x');
  // The pause, as between the bench's messages through the server: the
  // delivery loop goes idle before the next one.
  MeasureLatency(
      state, *got, [&] { (void)topic->Publish(std::string(payload)); },
      std::chrono::microseconds(50));
  cancel();
}

// Keeps each run's figures to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/iterations"));
      name = name.substr(0, name.find("/real_time"));
      name = name.substr(0, name.find("/manual_time"));
      name = name.substr(0, name.find("/repeats"));
      for (const auto& [key, c] : r.counters) values_[name + " " + key].push_back(c.value);
    }
  }

  void PrintRatios() const {
    std::printf(
        "\nbridge / raw, medians of this run (throughput: higher is better; latency:\n"
        "lower is better):\n");
    // The two targets: the core bridge's throughput at least 0.8x the raw
    // client (on two cores, where it is lowest), and the sendAsap latency at
    // most 1.2x; each line with a target says whether this run met it.
    auto line = [&](const std::string& what, const std::string& bridge, const std::string& raw,
                    const char* key, double atLeast = 0, double atMost = 0) {
      double b = median(bridge + " " + key), r = median(raw + " " + key);
      if (b <= 0 || r <= 0) return;
      double x = b / r;
      std::string target;
      if (atLeast > 0)
        target = "  target >= " + Fixed(atLeast) + (x >= atLeast ? " met" : " MISSED");
      if (atMost > 0) target = "  target <= " + Fixed(atMost) + (x <= atMost ? " met" : " MISSED");
      std::printf("  %-38s %6.2fx  (%s)%s\n", what.c_str(), x, key, target.c_str());
    };
    for (const char* mode : {"core", "jetstream"}) {
      for (const char* part : {"bridge", "export", "import"}) {
        bool target = std::string(mode) == "core" && std::string(part) == "bridge";
        line(std::string(mode) + " throughput, " + part, std::string("nats/") + mode + "/" + part,
             std::string("nats/") + mode + "/raw", "items_per_second", target ? 0.8 : 0);
      }
    }
    line("core throughput, bridge via SyncTopics", "nats/core/bridge-sync", "nats/core/raw",
         "items_per_second", 0.8);
    line("jetstream raw with message ids", "nats/jetstream/raw-ids", "nats/jetstream/raw",
         "items_per_second");
    line("jetstream export vs raw with ids", "nats/jetstream/export", "nats/jetstream/raw-ids",
         "items_per_second");
    line("jetstream bridge vs raw with ids", "nats/jetstream/bridge", "nats/jetstream/raw-ids",
         "items_per_second");
    line("one AsyncTopic alone (no server)", "nats/topic-only", "nats/core/raw",
         "items_per_second");
    // A topic with an export on it, against the same topic without: the
    // rate its direct subscriber gets (four producers). The target holds
    // where the export keeps up (bursts within its lane); sustained, a lane
    // that waits for room runs the topic at the export's own pace.
    line("topic with an export / without, burst", "nats/topic-burst/export",
         "nats/topic-burst/alone", "items_per_second", 0.9);
    line("the same, sustained", "nats/topic-load/export", "nats/topic-load/alone",
         "items_per_second");
    line("the same, sustained, lane dropping", "nats/topic-load/export-drop",
         "nats/topic-load/alone", "items_per_second");
    for (const char* flush : {"flusher", "asap"}) {
      for (const char* p : {"p50_us", "p99_us"}) {
        bool target = std::string(flush) == "asap" && std::string(p) == "p50_us";
        line(std::string("latency, ") + flush, std::string("nats/latency/bridge/") + flush,
             std::string("nats/latency/raw/") + flush, p, 0, target ? 1.2 : 0);
        line(std::string("latency via SyncTopics, ") + flush,
             std::string("nats/latency/bridge-sync/") + flush,
             std::string("nats/latency/raw/") + flush, p, 0, target ? 1.2 : 0);
      }
    }
  }

 private:
  static std::string Fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", v);
    return buf;
  }
  double median(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace

int main(int argc, char** argv) {
  tests::NatsServer nats;
  if (!nats.Start()) {
    std::fprintf(stderr, "tavrin_nats_bench: %s\n", nats.Why().c_str());
    return 1;
  }
  server = &nats;
  struct Row {
    const char* name;
    bool js, out, in;
  };
  for (const Row& r :
       {Row{"nats/core/raw", false, false, false}, Row{"nats/core/export", false, true, false},
        Row{"nats/core/import", false, false, true}, Row{"nats/core/bridge", false, true, true},
        Row{"nats/jetstream/raw", true, false, false},
        Row{"nats/jetstream/export", true, true, false},
        Row{"nats/jetstream/import", true, false, true},
        Row{"nats/jetstream/bridge", true, true, true}}) {
    benchmark::RegisterBenchmark(r.name,
                                 [r](benchmark::State& s) { Throughput(s, r.js, r.out, r.in); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("nats/jetstream/raw-ids",
                               [](benchmark::State& s) { Throughput(s, true, false, false, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "nats/core/bridge-sync",
      [](benchmark::State& s) { Throughput(s, false, true, true, false, true); })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  struct LoadRow {
    const char* name;
    ExportLoad load;
    bool burst;
  };
  for (const LoadRow& r : {LoadRow{"nats/topic-load/alone", ExportLoad::kNone, false},
                           LoadRow{"nats/topic-load/export", ExportLoad::kDefault, false},
                           LoadRow{"nats/topic-load/export-drop", ExportLoad::kDropping, false},
                           LoadRow{"nats/topic-burst/alone", ExportLoad::kNone, true},
                           LoadRow{"nats/topic-burst/export", ExportLoad::kDefault, true}}) {
    benchmark::RegisterBenchmark(r.name,
                                 [r](benchmark::State& s) { TopicLoad(s, r.load, r.burst); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("nats/topic-only", TopicOnly)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (int asap : {0, 1}) {
    const char* flush = asap ? "asap" : "flusher";
    benchmark::RegisterBenchmark((std::string("nats/latency/raw/") + flush).c_str(),
                                 [asap](benchmark::State& s) { LatencyRaw(s, asap != 0); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("nats/latency/bridge/") + flush).c_str(),
                                 [asap](benchmark::State& s) { LatencyBridge(s, asap != 0); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("nats/latency/bridge-sync/") + flush).c_str(),
                                 [asap](benchmark::State& s) { LatencyBridgeSync(s, asap != 0); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("nats/latency/topic-hop", LatencyTopicHop)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
