// End to end: `range(0)` publisher threads (1, 2, 4, 10, 16), 10 subscribers
// that count deliveries. One iteration lets each publisher publish
// kPerPublisher messages and ends once every one of them has reached every
// subscriber, so the time per iteration (real time) divided by its
// publishers * kPerPublisher messages is the cost of one message from
// Publish to its last delivery. Reported as items_per_second (items =
// published messages).
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "baselines.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/sync.hpp"
#if TAVRIN_BENCH_ASIO
#include "asio_channel_topic.hpp"
#endif

namespace tavrin_bench {
namespace {

using tavrin::kit::Channel;
using tavrin::kit::Empty;

constexpr int kSubscribers = 10;
constexpr int64_t kPerPublisher = 1000;

// The deliveries so far, and the count that ends the current iteration.
// Every topic here calls its subscribers one at a time (the asynchronous
// ones on their single delivery task or consumer, the synchronous ones under
// their mutex), so the subscribers need no atomic increment: a load and a
// store do. The delivery that reaches the target releases it through
// `reached`, a word of its own that the benchmark thread waits on: the
// waiter must not read `delivered`, which changes on every delivery, or its
// wait would return at each change and turn into a poll of the line that the
// consumer writes ten times per message, taking a core and that line from
// the very thread being measured.
struct Tally {
  alignas(64) std::atomic<int64_t> delivered{0};
  alignas(64) std::atomic<int64_t> target{0};
  alignas(64) std::atomic<int64_t> reached{0};

  Sub subscriber() {
    return [this](int64_t) {
      int64_t n = delivered.load(std::memory_order_relaxed) + 1;
      delivered.store(n, std::memory_order_relaxed);
      if (n == target.load(std::memory_order_relaxed)) {
        reached.store(n, std::memory_order_release);
        reached.notify_all();
      }
      return true;
    };
  }

  // Sets the count that ends the next iteration: `messages` published,
  // `deliveries` of them in all.
  void arm(int64_t /*messages*/, int64_t deliveries) {
    target.store(delivered.load(std::memory_order_relaxed) + deliveries, std::memory_order_relaxed);
  }

  void awaitTarget() {
    const int64_t want = target.load(std::memory_order_relaxed);
    for (int64_t v = reached.load(std::memory_order_acquire); v < want;
         v = reached.load(std::memory_order_acquire)) {
      reached.wait(v, std::memory_order_acquire);
    }
  }

  int64_t total() const { return delivered.load(); }
};

// The tally of subscribers that run at the same time, each in a lane of its
// own: each counts on a line of its own, and the last to reach its count of
// the iteration wakes the benchmark thread. `counted` of the subscribers
// count (a stuck one does not).
struct LaneTally {
  struct alignas(64) Own {
    std::atomic<int64_t> n{0};
  };
  explicit LaneTally(int counted) : own(static_cast<std::size_t>(counted)), counted(counted) {}
  std::vector<Own> own;
  const int counted;
  alignas(64) std::atomic<int64_t> perSubscriber{0};
  alignas(64) std::atomic<int> reached{0};
  int want = 0;

  Sub subscriber(int i) {
    return [this, i](int64_t) {
      std::atomic<int64_t>& n = own[static_cast<std::size_t>(i)].n;
      const int64_t v = n.load(std::memory_order_relaxed) + 1;
      n.store(v, std::memory_order_relaxed);
      if (v == perSubscriber.load(std::memory_order_relaxed)) {
        reached.fetch_add(1, std::memory_order_release);
        reached.notify_all();
      }
      return true;
    };
  }

  void arm(int64_t messages, int64_t /*deliveries*/) {
    perSubscriber.store(perSubscriber.load(std::memory_order_relaxed) + messages,
                        std::memory_order_relaxed);
    want += counted;
  }

  void awaitTarget() {
    for (int v = reached.load(std::memory_order_acquire); v < want;
         v = reached.load(std::memory_order_acquire)) {
      reached.wait(v, std::memory_order_acquire);
    }
  }

  int64_t total() const {
    int64_t t = 0;
    for (const Own& o : own) t += o.n.load();
    return t * kSubscribers / counted;  // as if every subscriber counted
  }
};

// Runs the iterations: `publish(msg)` is called from `range(0)` threads,
// which live for the whole run and start each iteration together.
template <class T, class Publish>
void drive(benchmark::State& state, T& tally, Publish publish) {
  const int kPublishers = static_cast<int>(state.range(0));
  const int64_t kMessages = kPublishers * kPerPublisher;
  const int64_t kDeliveries = kMessages * kSubscribers;
  std::barrier start(kPublishers + 1);
  bool stop = false;  // written before the barrier that the publishers pass
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        for (int64_t k = 0; k < kPerPublisher; ++k) publish(p * kPerPublisher + k);
      }
    });
  }

  for (auto _ : state) {
    tally.arm(kMessages, kDeliveries);
    start.arrive_and_wait();
    tally.awaitTarget();
  }

  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : publishers) t.join();

  if (tally.total() != static_cast<int64_t>(state.iterations()) * kDeliveries) {
    state.SkipWithError("deliveries counted differ from messages times subscribers");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}

// The publisher counts of every end-to-end benchmark.
void publisherCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("publishers")->UseRealTime();
  for (int n : {1, 2, 4, 10, 16}) b->Arg(n);
}

void EndToEnd_AsyncTopic(benchmark::State& state) {
  Tally tally;
  auto [ctx, cancel] = tavrin::kit::WithCancel(tavrin::kit::Background());
  auto ready = Channel<Empty>::Make(1);
  auto closed = Channel<Empty>::Make(1);
  auto topic =
      tavrin::NewAsyncTopic<int64_t>(ctx, tavrin::WithOnSubscribe([ready](int64_t n) {
                                       if (n == kSubscribers) (void)ready.Send({});
                                     }),
                                     tavrin::WithOnClose([closed] { (void)closed.Send({}); }));
  for (int s = 0; s < kSubscribers; ++s) (void)topic->Subscribe(tally.subscriber());
  (void)ready.Recv();

  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });

  cancel();
  (void)closed.Recv();
}
BENCHMARK(EndToEnd_AsyncTopic)->Apply(publisherCounts);

// The same with every subscriber in a lane of its own (waiting for room,
// so nothing is dropped): what a lane costs per message against a direct
// call on the delivery task.
void EndToEnd_AsyncTopicLanes(benchmark::State& state) {
  LaneTally tally(kSubscribers);
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  for (int s = 0; s < kSubscribers; ++s) {
    (void)topic->Subscribe(tally.subscriber(s),
                           tavrin::WithLane(tavrin::kDefaultLaneCapacity, tavrin::Overflow::kWait));
  }
  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });
  topic->Close();
  (void)topic->WaitDrained(tavrin::kit::Background());
}
BENCHMARK(EndToEnd_AsyncTopicLanes)->ArgName("publishers")->UseRealTime()->Arg(10);

// Nine fast subscribers and a tenth that is stuck for the whole run, each in
// a lane (the stuck one drops the newest once full), against ten fast ones:
// the nine should not notice. Timed until the nine have every message.
void EndToEnd_AsyncTopicStuckLane(benchmark::State& state) {
  const bool stuck = state.range(1) != 0;
  LaneTally tally(stuck ? kSubscribers - 1 : kSubscribers);
  auto release = Channel<Empty>::Make(0);
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  for (int s = 0; s < kSubscribers; ++s) {
    if (stuck && s == kSubscribers - 1) {
      (void)topic->Subscribe([release](int64_t) { return !release.Recv(); },
                             tavrin::WithLane(1024, tavrin::Overflow::kDropNewest));
    } else {
      (void)topic->Subscribe(tally.subscriber(s), tavrin::WithLane(tavrin::kDefaultLaneCapacity,
                                                                   tavrin::Overflow::kWait));
    }
  }
  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });
  (void)release.Close();
  topic->Close();
  (void)topic->WaitDrained(tavrin::kit::Background());
}
BENCHMARK(EndToEnd_AsyncTopicStuckLane)
    ->ArgNames({"publishers", "stuck"})
    ->UseRealTime()
    ->Args({10, 0})
    ->Args({10, 1});

// An alternative: Subscribe, Publish and, for the asynchronous ones, Close.
template <class Topic>
void EndToEnd_Peer(benchmark::State& state) {
  Tally tally;
  Topic topic;
  for (int s = 0; s < kSubscribers; ++s) topic.Subscribe(tally.subscriber());

  drive(state, tally, [&topic](int64_t msg) { topic.Publish(msg); });

  if constexpr (requires { topic.Close(); }) topic.Close();
}
BENCHMARK(EndToEnd_Peer<MutexDequeTopic>)->Name("EndToEnd_MutexDequeTopic")->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<LockFreeQueueTopic>)
    ->Name("EndToEnd_LockFreeQueueTopic")
    ->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<BatchSwapTopic>)->Name("EndToEnd_BatchSwapTopic")->Apply(publisherCounts);
#if TAVRIN_BENCH_ASIO
BENCHMARK(EndToEnd_Peer<AsioChannelTopic>)
    ->Name("EndToEnd_AsioChannelTopic")
    ->Apply(publisherCounts);
#endif

// The floor of the rows above: what a topic that calls its subscribers on
// one thread would take in this harness with no queue at all. Each
// publisher writes its messages of the round into a region of its own with
// plain stores and hands the region over once, after its last message (a
// release increment and a wake); one consumer thread takes the regions as
// they come and calls the subscribers for each message. What is left is the
// harness's own wake-ups, the publishers' stores, the messages' trip to the
// consumer's core and the calls themselves. A topic moves its messages in
// more steps (it publishes each one as it comes), so it cannot come in below
// this row by more than the floor loses by waiting for a publisher's whole
// round before its first delivery (one round of one publisher, 1,000
// messages): a ratio to another row much below this row's own ratio to it
// is out of reach.
class CallsOnlyFloor {
 public:
  explicit CallsOnlyFloor(int publishers) : regions_(static_cast<std::size_t>(publishers)) {}
  CallsOnlyFloor(const CallsOnlyFloor&) = delete;
  CallsOnlyFloor& operator=(const CallsOnlyFloor&) = delete;
  ~CallsOnlyFloor() { Close(); }

  // Before Start only: the subscribers are the consumer's from then on.
  void Subscribe(Sub fn) { subscribers_.push_back(std::move(fn)); }
  void Start() {
    consumer_ = std::thread([this] { consume(); });
  }

  // Message k of publisher p is p * kPerPublisher + k (drive's numbering).
  void Publish(int64_t msg) {
    Region& r = regions_[static_cast<std::size_t>(msg / kPerPublisher)];
    const int64_t k = msg % kPerPublisher;
    r.msgs[static_cast<std::size_t>(k)] = msg;
    if (k == kPerPublisher - 1) {
      r.rounds.store(r.rounds.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      finished_.fetch_add(1, std::memory_order_release);
      finished_.notify_one();
    }
  }

  // After the last round was delivered: stops the consumer.
  void Close() {
    if (!consumer_.joinable()) return;
    stop_.store(true, std::memory_order_release);
    finished_.fetch_add(1, std::memory_order_release);
    finished_.notify_one();
    consumer_.join();
  }

 private:
  struct alignas(64) Region {
    std::atomic<uint64_t> rounds{0};  // rounds this region's publisher has finished
    uint64_t taken = 0;               // rounds the consumer has delivered (its own)
    alignas(64) int64_t msgs[kPerPublisher] = {};
  };

  void consume() {
    uint64_t seen = 0;  // finished_ as of the last scan
    for (;;) {
      for (uint64_t v = finished_.load(std::memory_order_acquire); v == seen;
           v = finished_.load(std::memory_order_acquire)) {
        finished_.wait(v, std::memory_order_acquire);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      seen = finished_.load(std::memory_order_acquire);
      for (Region& r : regions_) {
        if (r.rounds.load(std::memory_order_acquire) == r.taken) continue;
        ++r.taken;
        // Every subscriber here stays (the tally's return true): a call
        // each, nothing more.
        for (const int64_t msg : r.msgs) {
          for (const Sub& s : subscribers_) (void)s(msg);
        }
      }
    }
  }

  std::vector<Region> regions_;
  std::vector<Sub> subscribers_;
  alignas(64) std::atomic<uint64_t> finished_{0};  // regions handed over, all rounds
  std::atomic<bool> stop_{false};
  std::thread consumer_;
};

void EndToEnd_CallsOnlyFloor(benchmark::State& state) {
  Tally tally;
  CallsOnlyFloor floor(static_cast<int>(state.range(0)));
  for (int s = 0; s < kSubscribers; ++s) floor.Subscribe(tally.subscriber());
  floor.Start();
  drive(state, tally, [&floor](int64_t msg) { floor.Publish(msg); });
  floor.Close();
}
BENCHMARK(EndToEnd_CallsOnlyFloor)->Apply(publisherCounts);

void EndToEnd_SyncTopic(benchmark::State& state) {
  Tally tally;
  auto topic = tavrin::NewSyncTopic<int64_t>();
  for (int s = 0; s < kSubscribers; ++s) (void)topic->Subscribe(tally.subscriber());

  drive(state, tally, [&topic](int64_t msg) { (void)topic->Publish(msg); });
}
BENCHMARK(EndToEnd_SyncTopic)->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<CopyingTopic>)->Name("EndToEnd_CopyingTopic")->Apply(publisherCounts);
BENCHMARK(EndToEnd_Peer<InPlaceFilterTopic>)
    ->Name("EndToEnd_InPlaceFilterTopic")
    ->Apply(publisherCounts);

}  // namespace
}  // namespace tavrin_bench
