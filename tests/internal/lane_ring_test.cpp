// A lane's ring, driven directly: messages keep their order across many
// wrap-arounds and the ring's growth; each overflow policy keeps exactly the
// messages it says, also with the ring wrapped; the task is posted once per
// idle-to-busy change; a kWait Offer parked on a full ring is let go by
// DropRest and by the subscriber leaving; DropRest counts the batch in the
// task's hand at once; drop-oldest evicting while the
// task takes loses and repeats nothing; and the accounting is exact under a
// threaded run with DropRest from a third thread. And the ring on its own,
// with a stand-in for the lane's task: every overflow policy against a model
// of one message at a time (same messages kept, same counts, accepted ==
// taken + dropped + queued after every step), and kWait between two threads.
#include "tavrin/internal/lane.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::LaneOptions;
using tavrin::LaneStats;
using tavrin::Overflow;
using tavrin::SlowSubscriber;
using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

template <class T>
using Lane = tavrin::internal::LaneState<T>;

const std::function<void(const SlowSubscriber&)> kNoSlowHook;

// An executor that only queues what is posted; the test runs it, on its own
// thread, when it chooses.
struct ManualExecutor {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  int posts = 0;

  tavrin::Executor Get() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(f));
      ++posts;
    };
  }
  int Posts() {
    std::lock_guard lock(mu);
    return posts;
  }
  // Runs what was posted until nothing is left; false if nothing was.
  bool RunAll() {
    bool ran = false;
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (posted.empty()) return ran;
        f = std::move(posted.front());
        posted.pop_front();
      }
      f();
      ran = true;
    }
  }
};

// What a subscriber got, from any thread.
template <class T>
struct Got {
  std::mutex mu;
  std::vector<T> values;
  void Add(const T& v) {
    std::lock_guard lock(mu);
    values.push_back(v);
  }
  std::vector<T> Values() {
    std::lock_guard lock(mu);
    return values;
  }
  // A subscriber that records into this.
  auto Fn() {
    return [this](const T& v) {
      Add(v);
      return true;
    };
  }
};

template <class T>
T Make(int64_t i);
template <>
int64_t Make<int64_t>(int64_t i) {
  return i;
}
template <>
std::string Make<std::string>(int64_t i) {
  // Longer than any small-string buffer, so that a lost or doubled
  // destruction shows under the address sanitizer.
  return std::string(40, 'x') + std::to_string(i);
}

// Offers message `i`, stored as a topic's delivery task stores it: in a run
// of the offering thread's writer, shared by every lane offered to.
template <class T>
bool Offer(Lane<T>& lane, int64_t i,
           const std::function<void(const SlowSubscriber&)>& slow = kNoSlowHook) {
  thread_local tavrin::internal::LaneRunWriter<T> runs;
  tavrin::internal::LaneSpot<T> at;
  if constexpr (tavrin::internal::kLaneCopies<T>) {
    at = runs.Add(Make<T>(i));
  } else {
    at = runs.Add(std::make_shared<const T>(Make<T>(i)));
  }
  (void)runs.TakeStretch();  // offered here, as the topic offers before the run is let go
  return lane.Offer(at, slow);
}

void ExpectSettled(const LaneStats& s) {
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.accepted, s.delivered + s.dropped.Total());
  EXPECT_LE(s.highWater, s.capacity);
}

// Offers in rounds of varying size and lets the task drain between rounds,
// so the ring's counters cross its array's end many times, at every offset,
// and the array grows while it holds a wrapped run.
struct WrapCase {
  const char* name;
  int64_t capacity;
  std::vector<int64_t> rounds;  // messages offered before each drain
};

template <class T>
void RunWrapCase(const WrapCase& c) {
  SCOPED_TRACE(c.name);
  ManualExecutor ex;
  Got<T> got;
  auto lane = std::make_shared<Lane<T>>(
      got.Fn(), 1, tavrin::WithLane(c.capacity, Overflow::kWait).On(ex.Get()), nullptr);
  std::vector<T> want;
  int64_t next = 0;
  for (int rep = 0; rep < 40; ++rep) {
    for (int64_t n : c.rounds) {
      for (int64_t k = 0; k < n; ++k, ++next) {
        ASSERT_TRUE(Offer(*lane, next));
        want.push_back(Make<T>(next));
      }
      EXPECT_EQ(lane->Stats().pending, n);
      ex.RunAll();
      EXPECT_EQ(lane->Stats().pending, 0);
    }
  }
  EXPECT_EQ(got.Values(), want);
  const LaneStats s = lane->Stats();
  EXPECT_EQ(s.accepted, want.size());
  EXPECT_EQ(s.delivered, want.size());
  ExpectSettled(s);
}

const std::vector<WrapCase> kWrapCases = {
    {"capacity 1", 1, {1}},
    {"capacity 3 (array of 4)", 3, {1, 3, 2, 3}},
    {"capacity 64, odd rounds", 64, {63, 1, 17, 64, 5}},
    {"capacity 100, grows under a wrapped run", 100, {50, 30, 100, 7, 99}},
    {"capacity 1000, batches longer than one take", 1000, {300, 1000, 1, 999}},
};

TEST(LaneRing, OrderIsKeptAcrossWrapAroundsAndGrowth) {
  for (const WrapCase& c : kWrapCases) RunWrapCase<int64_t>(c);
}

TEST(LaneRing, SharedMessagesAreKeptAndFreedAcrossWrapAroundsAndGrowth) {
  for (const WrapCase& c : kWrapCases) RunWrapCase<std::string>(c);
}

// The ring is first filled and half drained (so its live run starts in the
// middle of the array), then offered more than it can hold while the task
// does not run.
struct PolicyCase {
  const char* name;
  Overflow overflow;
  std::vector<int64_t> keptAfterWarmUp;  // what the subscriber gets of 100..119
  uint64_t overflowDrops, endedDrops;
  bool ended;
  int episodes;
};

// `batched`: the lane publishes what it is offered only when told
// (PublishBatchesTo, as a topic's lanes do), so every policy meets a ring
// whose last messages are not published yet. `stretch`: 100..119 are
// offered that many at a time, as consecutive messages of one run (as a
// topic offers them): the outcome is the same as one at a time.
template <class T>
void RunPolicyCase(const PolicyCase& c, bool batched, uint32_t stretch) {
  SCOPED_TRACE(c.name);
  SCOPED_TRACE(batched ? "batched" : "published at once");
  SCOPED_TRACE(stretch);
  ManualExecutor ex;
  Got<T> got;
  auto lane =
      std::make_shared<Lane<T>>(got.Fn(), 7, tavrin::WithLane(8, c.overflow).On(ex.Get()), nullptr);
  std::vector<Lane<T>*> listed;
  if (batched) lane->PublishBatchesTo(&listed);
  const auto publish = [&] { Lane<T>::PublishListed(listed); };
  for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(Offer(*lane, i));
  if (batched) {
    EXPECT_EQ(ex.Posts(), 0) << "nothing is published before the batch ends";
    EXPECT_EQ(lane->Stats().pending, 5);
  }
  publish();
  ex.RunAll();  // the live run now starts at slot 5
  int episodes = 0;
  const std::function<void(const SlowSubscriber&)> slow = [&](const SlowSubscriber& s) {
    EXPECT_EQ(s.subscription, 7u);
    ++episodes;
  };
  tavrin::internal::LaneRunWriter<T> runs;
  std::vector<tavrin::internal::LaneSpot<T>> spots;
  for (int64_t i = 100; i < 120; ++i) {
    if constexpr (tavrin::internal::kLaneCopies<T>) {
      spots.push_back(runs.Add(Make<T>(i)));
    } else {
      spots.push_back(runs.Add(std::make_shared<const T>(Make<T>(i))));
    }
  }
  bool open = true;
  for (uint32_t k = 0; k < spots.size(); k += stretch) {
    const uint32_t n = std::min<uint32_t>(stretch, static_cast<uint32_t>(spots.size()) - k);
    const bool taken = lane->Offer(spots[k].run, spots[k].index, spots[k].index + n, slow);
    if (!taken) open = false;
    EXPECT_EQ(taken, open) << "a lane that ended refuses from then on";
  }
  publish();
  ex.RunAll();
  std::vector<T> want;
  for (int64_t i = 0; i < 5; ++i) want.push_back(Make<T>(i));
  for (int64_t i : c.keptAfterWarmUp) want.push_back(Make<T>(i));
  EXPECT_EQ(got.Values(), want);
  const LaneStats s = lane->Stats();
  EXPECT_EQ(s.dropped.overflow, c.overflowDrops);
  EXPECT_EQ(s.dropped.laneEnded, c.endedDrops);
  EXPECT_EQ(s.ended, c.ended);
  EXPECT_EQ(s.highWater, 8);
  EXPECT_EQ(episodes, c.episodes);
  ExpectSettled(s);
}

const std::vector<PolicyCase> kPolicyCases = {
    {"drop newest",
     Overflow::kDropNewest,
     {100, 101, 102, 103, 104, 105, 106, 107},
     12,
     0,
     false,
     1},
    {"drop oldest",
     Overflow::kDropOldest,
     {112, 113, 114, 115, 116, 117, 118, 119},
     12,
     0,
     false,
     1},
    // The ninth message ends the lane: the eight queued and it are dropped.
    {"end", Overflow::kEnd, {}, 0, 9, true, 0},
};

TEST(LaneRing, EachOverflowPolicyKeepsWhatItSaysOnAWrappedRing) {
  for (const PolicyCase& c : kPolicyCases) {
    for (bool batched : {false, true}) {
      for (uint32_t stretch : {1u, 3u, 20u}) {
        RunPolicyCase<int64_t>(c, batched, stretch);
        RunPolicyCase<std::string>(c, batched, stretch);
      }
    }
  }
}

TEST(LaneRing, TheTaskIsPostedOncePerChangeFromIdleToBusy) {
  ManualExecutor ex;
  auto lane = std::make_shared<Lane<int64_t>>([](const int64_t&) { return true; }, 1,
                                              tavrin::WithLane(1000).On(ex.Get()), nullptr);
  for (int round = 1; round <= 3; ++round) {
    for (int64_t i = 0; i < 100; ++i) ASSERT_TRUE(Offer(*lane, i));
    EXPECT_EQ(ex.Posts(), round) << "one run for the whole burst";
    EXPECT_TRUE(ex.RunAll());  // drains the burst and goes idle, without spinning on the executor
    EXPECT_EQ(lane->Stats().delivered, uint64_t(100 * round));
  }
  bool drained = false;
  lane->Seal([&] { drained = true; });
  EXPECT_TRUE(drained) << "an idle, empty lane runs the Seal callback at once";
  EXPECT_EQ(ex.Posts(), 3);
}

// Batched lanes of one producer: a lane that must wait for room publishes
// every lane of the batch first, since its subscriber may be waiting for
// another lane's delivery (here A's waits for B's of the same message).
TEST(LaneRing, AWaitingOfferPublishesTheWholeBatchFirst) {
  std::atomic<int64_t> seen{-1};
  std::atomic<bool> stalled{false};
  auto b = std::make_shared<Lane<int64_t>>(
      [&](const int64_t& v) {
        seen.store(v);
        return true;
      },
      1, tavrin::WithLane(100), nullptr);
  auto a = std::make_shared<Lane<int64_t>>(
      [&](const int64_t& v) {
        if (!Eventually([&] { return seen.load() >= v; })) stalled.store(true);
        return true;
      },
      2, tavrin::WithLane(1, Overflow::kWait), nullptr);
  std::vector<Lane<int64_t>*> listed;
  a->PublishBatchesTo(&listed);
  b->PublishBatchesTo(&listed);
  for (int64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(Offer(*b, i));
    ASSERT_TRUE(Offer(*a, i));  // from the second on, waits for room
  }
  Lane<int64_t>::PublishListed(listed);
  EXPECT_TRUE(Eventually([&] { return a->Stats().delivered == 4 && b->Stats().delivered == 4; }));
  EXPECT_FALSE(stalled.load()) << "A's subscriber waited for a delivery B was never handed";
}

// A subscriber that blocks each call until the test lets it go.
struct Gate {
  kit::Channel<bool> pass = kit::Channel<bool>::Make(0);            // the call's result
  kit::Channel<int64_t> entered = kit::Channel<int64_t>::Make(64);  // what each call got
  auto Fn() {
    return [this](const int64_t& v) {
      (void)entered.Send(v);
      const std::optional<bool> stays = pass.Recv();
      return stays.value_or(true);  // closed: the call returns and the subscription stays
    };
  }
};

// kWait: the ring is full and the task is stuck in a call, so the producer
// waits in Offer (spinning, then parked); DropRest or the subscriber leaving
// must let it go, with the message counted by the right reason.
struct ReleaseCase {
  const char* name;
  bool byDropRest;  // else: the subscriber leaves
};

TEST(LaneRing, AWaitingOfferIsLetGoByDropRestAndByTheSubscriberLeaving) {
  for (const ReleaseCase& c : {ReleaseCase{"DropRest", true}, ReleaseCase{"leaves", false}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    auto lane = std::make_shared<Lane<int64_t>>(gate.Fn(), 1, tavrin::WithLane(2, Overflow::kWait),
                                                nullptr);
    ASSERT_TRUE(Offer(*lane, 0));
    ASSERT_EQ(RecvWithin(gate.entered), std::optional<int64_t>(0));  // 0 is in the call
    ASSERT_TRUE(Offer(*lane, 1));
    ASSERT_TRUE(Offer(*lane, 2));  // the ring is full
    std::atomic<int> returned{-1};
    std::thread producer([&] { returned.store(Offer(*lane, 3) ? 1 : 0); });
    // The producer counted 3 as accepted before it began to wait for room.
    ASSERT_TRUE(Eventually([&] { return lane->Stats().accepted == 4; }));
    EXPECT_EQ(returned.load(), -1) << "Offer returned with the ring full";
    if (c.byDropRest) {
      lane->DropRest();
    } else {
      ASSERT_FALSE(gate.pass.Send(false));  // 0's call returns false: the subscription ends
    }
    producer.join();
    EXPECT_EQ(returned.load(), c.byDropRest ? 1 : 0);
    if (c.byDropRest) (void)gate.pass.Close();  // the running call returns; nothing more comes
    ASSERT_TRUE(Eventually([&] { return lane->Stats().pending == 0; }));
    const LaneStats s = lane->Stats();
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.dropped.closeTimeout, c.byDropRest ? 3u : 0u);  // 1, 2 and 3
    EXPECT_EQ(s.dropped.laneEnded, c.byDropRest ? 0u : 3u);
    EXPECT_EQ(s.ended, !c.byDropRest);
    EXPECT_FALSE(gate.entered.TryRecv().has_value()) << "a call after the lane let go";
    ExpectSettled(s);
  }
}

// DropRest while the task is in a call with more of its batch in hand: the
// messages it holds and has not started are counted as dropped at once, the
// call finishes, and none of them is delivered.
TEST(LaneRing, DropRestCountsTheBatchInHandAtOnceAndTheCallGetsNothingMore) {
  ManualExecutor ex;
  Gate gate;
  auto lane =
      std::make_shared<Lane<int64_t>>(gate.Fn(), 1, tavrin::WithLane(100).On(ex.Get()), nullptr);
  for (int64_t i = 0; i < 10; ++i) ASSERT_TRUE(Offer(*lane, i));
  std::thread task([&] { ex.RunAll(); });  // takes all ten in one batch
  ASSERT_EQ(RecvWithin(gate.entered), std::optional<int64_t>(0));
  for (int64_t i = 10; i < 15; ++i) ASSERT_TRUE(Offer(*lane, i));  // these wait in the ring
  bool drained = false;
  lane->Seal([&] { drained = true; });
  EXPECT_FALSE(drained) << "the lane still held messages";
  lane->DropRest();
  EXPECT_TRUE(drained);
  LaneStats s = lane->Stats();
  EXPECT_EQ(s.dropped.closeTimeout, 14u) << "nine in hand, five in the ring";
  EXPECT_EQ(s.pending, 1) << "the call running";
  (void)gate.pass.Close();
  task.join();
  s = lane->Stats();
  EXPECT_EQ(s.delivered, 1u);
  EXPECT_EQ(s.dropped.closeTimeout, 14u);
  EXPECT_FALSE(gate.entered.TryRecv().has_value()) << "a call after DropRest";
  ExpectSettled(s);
}

// Drop-oldest with a small ring and a fast producer: the producer evicts at
// the ring's tail while the task takes from it. Nothing may be delivered
// twice or out of order, and every message is delivered or counted.
TEST(LaneRingStress, DropOldestEvictingWhileTheTaskTakesLosesAndRepeatsNothing) {
  for (int64_t capacity : {int64_t{1}, int64_t{2}, int64_t{8}, int64_t{300}}) {
    SCOPED_TRACE(capacity);
    constexpr int64_t kMessages = 200000;
    std::atomic<int64_t> last{-1};
    std::atomic<uint64_t> seen{0};
    std::atomic<bool> inOrder{true};
    auto lane = std::make_shared<Lane<int64_t>>(
        [&](const int64_t& v) {
          if (v <= last.load(std::memory_order_relaxed)) inOrder.store(false);
          last.store(v, std::memory_order_relaxed);
          seen.fetch_add(1, std::memory_order_relaxed);
          return true;
        },
        1, tavrin::WithLane(capacity, Overflow::kDropOldest), nullptr);
    for (int64_t i = 0; i < kMessages; ++i) ASSERT_TRUE(Offer(*lane, i));
    auto drained = kit::Channel<kit::Empty>::Make(1);
    lane->Seal([drained] { (void)drained.Send({}); });
    ASSERT_TRUE(RecvWithin(drained).has_value());
    const LaneStats s = lane->Stats();
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(s.accepted, uint64_t(kMessages));
    EXPECT_EQ(s.delivered, seen.load());
    EXPECT_EQ(s.dropped.closeTimeout + s.dropped.laneEnded, 0u);
    EXPECT_EQ(last.load(), kMessages - 1) << "the newest message is never the one evicted";
    ExpectSettled(s);
  }
}

// Every policy, a producer thread, subscribers that sometimes leave, a
// DropRest from a third thread at some point, Stats read all along: every
// snapshot is within bounds, and once the Seal callback ran (exactly once)
// the counts add up and match what the subscriber saw.
TEST(LaneRingStress, AccountingIsExactWithDropRestAndStatsFromOtherThreads) {
  const Overflow policies[] = {Overflow::kWait, Overflow::kDropNewest, Overflow::kDropOldest,
                               Overflow::kEnd};
  for (int round = 0; round < 16; ++round) {
    const Overflow policy = policies[round % 4];
    const bool leaves = round % 8 >= 4;
    SCOPED_TRACE(testing::Message() << "round " << round);
    constexpr int64_t kMessages = 20000;
    constexpr int64_t kCapacity = 16;
    std::atomic<uint64_t> seen{0};
    std::atomic<int64_t> last{-1};
    std::atomic<bool> inOrder{true};
    auto lane = std::make_shared<Lane<std::string>>(
        [&](const std::string& v) {
          const int64_t n = std::stoll(v.substr(40));
          if (n <= last.load(std::memory_order_relaxed)) inOrder.store(false);
          last.store(n, std::memory_order_relaxed);
          seen.fetch_add(1, std::memory_order_relaxed);
          if (n % 7 == 0) std::this_thread::yield();
          return !(leaves && n >= kMessages / 2);
        },
        1, tavrin::WithLane(kCapacity, policy), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<bool> neverNegative{true};
    std::thread reader([&] {
      // A snapshot is not taken at one instant, so pending may include
      // messages accepted while it was read; but it never counts a message
      // as settled that it has not counted as accepted.
      while (!stop.load()) {
        if (lane->Stats().pending < 0) neverNegative.store(false);
        std::this_thread::yield();
      }
    });
    std::thread dropper([&] {
      (void)Eventually(
          [&] {
            const LaneStats s = lane->Stats();
            return s.ended || s.accepted >= uint64_t(kMessages / 3 + round * 500);
          },
          tavrin::tests::Poll::kYield);
      lane->DropRest();
    });
    for (int64_t i = 0; i < kMessages; ++i) {
      if (!Offer(*lane, i)) break;  // ended: the topic would drop it from its list
    }
    std::atomic<int> drainedRuns{0};
    auto drained = kit::Channel<kit::Empty>::Make(2);
    lane->Seal([&drainedRuns, drained] {
      drainedRuns.fetch_add(1);
      (void)drained.Send({});
    });
    dropper.join();
    ASSERT_TRUE(RecvWithin(drained).has_value());
    lane->DropRest();  // again: nothing more to drop, and the callback does not run twice
    // The call that was running when DropRest came finishes; then nothing moves.
    ASSERT_TRUE(Eventually([&] { return lane->Stats().pending == 0; }));
    stop.store(true);
    reader.join();
    const LaneStats s = lane->Stats();
    EXPECT_EQ(drainedRuns.load(), 1);
    EXPECT_TRUE(neverNegative.load());
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(s.delivered, seen.load());
    if (policy != Overflow::kEnd && !leaves) {
      EXPECT_FALSE(s.ended);
    }
    ExpectSettled(s);
  }
}

}  // namespace

// ---- The ring on its own, against a model.
//
// A lane stand-in that counts the task starts the ring asks for and never
// goes idle (the word keeps kRun once set), so the test takes from the ring
// itself, as the task would, under the ring's lock.
namespace ring_model {

template <class T>
struct FakeLane {
  using Ring = tavrin::internal::LaneRing<T, FakeLane>;
  Ring ring;
  int starts = 0;
  FakeLane(int64_t capacity, Overflow overflow) : ring(this, 9, capacity, overflow) {}
  void start() { ++starts; }
  static void PublishListed(std::vector<FakeLane*>& list) {
    for (FakeLane* l : list) l->ring.PublishFilled();
    list.clear();
  }
};

// What a one-message-at-a-time ring does, for every policy but kWait.
struct Model {
  std::deque<int64_t> queued;
  uint64_t accepted = 0, overflow = 0, ended = 0;
  int episodes = 0;
  bool inEpisode = false, isEnded = false;

  // Offers one message; false once the lane has ended.
  bool Offer(int64_t v, int64_t capacity, Overflow policy) {
    if (isEnded) return false;
    ++accepted;
    if (static_cast<int64_t>(queued.size()) < capacity) {
      queued.push_back(v);
      inEpisode = false;
      return true;
    }
    if (policy == Overflow::kEnd) {
      ended += queued.size() + 1;
      queued.clear();
      isEnded = true;
      return false;
    }
    ++overflow;
    if (policy == Overflow::kDropOldest) {
      queued.pop_front();
      queued.push_back(v);
    }
    if (!inEpisode) ++episodes;
    inEpisode = true;
    return true;
  }
};

struct RingCase {
  const char* name;
  int64_t capacity;
  Overflow overflow;
};

// Random stretches offered (up to a run's end, as a topic offers them) and
// random takes, with and without batched publishing: after every step the
// messages taken are the model's, in its order, and accepted == taken +
// dropped + queued.
template <class T>
void RunRingModel(const RingCase& c, bool batched, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << c.name << (batched ? ", batched" : "") << ", seed " << seed);
  std::mt19937 rng(seed);
  FakeLane<T> lane(c.capacity, c.overflow);
  std::vector<FakeLane<T>*> listed;
  if (batched) lane.ring.PublishBatchesTo(&listed);
  int episodes = 0;
  const std::function<void(const SlowSubscriber&)> slow = [&](const SlowSubscriber& s) {
    EXPECT_EQ(s.subscription, 9u);
    ++episodes;
  };
  Model model;
  tavrin::internal::LaneRunWriter<T> runs;
  std::vector<tavrin::internal::LaneSpan<T>> batch;
  uint64_t taken = 0;
  int64_t next = 0;
  bool open = true;
  for (int step = 0; step < 400; ++step) {
    // Offer a stretch of 1 to 40 messages, cut where the run is full.
    const int64_t want = 1 + static_cast<int64_t>(rng() % 40);
    for (int64_t k = 0; k < want; ++k) {
      if constexpr (tavrin::internal::kLaneCopies<T>) {
        (void)runs.Add(Make<T>(next++));
      } else {
        (void)runs.Add(std::make_shared<const T>(Make<T>(next++)));
      }
      if (runs.Full()) break;
    }
    const auto s = runs.TakeStretch();
    bool modelOpen = true;
    for (uint32_t i = s.from; i != s.to; ++i) {
      modelOpen = model.Offer(next - (s.to - i), c.capacity, c.overflow) && modelOpen;
      if (!modelOpen) break;
    }
    if (open) {
      open = lane.ring.Offer(s.run, s.from, s.to, slow);
    } else {
      EXPECT_FALSE(lane.ring.Offer(s.run, s.from, s.to, slow)) << "an ended lane refuses";
    }
    ASSERT_EQ(open, !model.isEnded);
    // Take some (sometimes none, sometimes everything).
    if (rng() % 3 != 0) {
      if (batched) FakeLane<T>::PublishListed(listed);
      const std::size_t most = 1 + rng() % 64;
      std::size_t n;
      {
        std::lock_guard lock(lane.ring.Mutex());
        n = lane.ring.TakeLocked(batch, most);
      }
      ASSERT_LE(n, most);
      ASSERT_EQ(n, std::min<std::size_t>(most, model.queued.size()));
      for (const auto& span : batch) {
        for (uint32_t i = span.begin; i != span.end; ++i) {
          ASSERT_EQ(tavrin::internal::OpenLaneItem<T>(span.run.get()->At(i)),
                    Make<T>(model.queued.front()));
          model.queued.pop_front();
        }
      }
      batch.clear();
      taken += n;
    }
    LaneStats st;
    lane.ring.StatsInto(st);
    ASSERT_EQ(st.accepted, model.accepted);
    ASSERT_EQ(st.dropped.overflow, model.overflow);
    ASSERT_EQ(st.dropped.laneEnded, model.ended);
    ASSERT_EQ(st.accepted, taken + st.dropped.Total() + model.queued.size());
    ASSERT_LE(st.highWater, c.capacity);
  }
  EXPECT_EQ(episodes, model.episodes);
  EXPECT_EQ(lane.starts, model.accepted == 0 ? 0 : 1) << "started once, on the first publication";
}

const std::vector<RingCase> kRingCases = {
    {"drop newest, capacity 1", 1, Overflow::kDropNewest},
    {"drop newest, capacity 37", 37, Overflow::kDropNewest},
    {"drop oldest, capacity 1", 1, Overflow::kDropOldest},
    {"drop oldest, capacity 5", 5, Overflow::kDropOldest},
    {"drop oldest, capacity 100", 100, Overflow::kDropOldest},
    {"end, capacity 64", 64, Overflow::kEnd},
    {"end, capacity 300", 300, Overflow::kEnd},
};

}  // namespace ring_model

TEST(LaneRingModel, EveryPolicyKeepsTheModelsMessagesAndCountsEveryOne) {
  for (const ring_model::RingCase& c : ring_model::kRingCases) {
    for (bool batched : {false, true}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        ring_model::RunRingModel<int64_t>(c, batched, seed);
        ring_model::RunRingModel<std::string>(c, batched, seed);
      }
    }
  }
}

// kWait on the ring alone: a producer thread offers stretches into a small
// ring, a taker thread takes: nothing is dropped, everything arrives in
// order, and the producer is woken each time it parks.
TEST(LaneRingModel, WaitLosesNothingAndKeepsOrderBetweenTwoThreads) {
  using Lane = ring_model::FakeLane<int64_t>;
  for (int64_t capacity : {int64_t{1}, int64_t{3}, int64_t{64}}) {
    SCOPED_TRACE(capacity);
    Lane lane(capacity, Overflow::kWait);
    constexpr int64_t kMessages = 5000;
    std::thread producer([&] {
      tavrin::internal::LaneRunWriter<int64_t> runs;
      int64_t next = 0;
      while (next < kMessages) {
        for (int k = 0; k < 17 && next < kMessages; ++k) {
          (void)runs.Add(next++);
          if (runs.Full()) break;  // offered before the next Add lets it go
        }
        const auto s = runs.TakeStretch();
        ASSERT_TRUE(lane.ring.Offer(s.run, s.from, s.to, kNoSlowHook));
      }
    });
    std::vector<tavrin::internal::LaneSpan<int64_t>> batch;
    int64_t expect = 0;
    bool inOrder = true;
    const bool done = Eventually(
        [&] {
          bool wake;
          {
            std::lock_guard lock(lane.ring.Mutex());
            (void)lane.ring.TakeLocked(batch, 1 + static_cast<std::size_t>(expect % 5));
            wake = lane.ring.RoomMadeLocked();
          }
          if (wake) lane.ring.NotifyRoom();
          for (const auto& span : batch) {
            for (uint32_t i = span.begin; i != span.end; ++i) {
              if (span.run.get()->At(i) != expect++) inOrder = false;
            }
          }
          batch.clear();
          return expect == kMessages;
        },
        tavrin::tests::Poll::kYield);
    if (!done) {  // let the producer go rather than hang on it
      {
        std::lock_guard lock(lane.ring.Mutex());
        (void)lane.ring.RaiseLocked(Lane::Ring::kDropped);
      }
      lane.ring.WakeProducer();
    }
    producer.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(inOrder);
    LaneStats st;
    lane.ring.StatsInto(st);
    EXPECT_EQ(st.accepted, uint64_t(kMessages));
    EXPECT_EQ(st.dropped.Total(), 0u);
  }
}
