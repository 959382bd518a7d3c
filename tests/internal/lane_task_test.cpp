// A lane's task, driven as a topic drives it: the Seal callback runs exactly
// once however the lane ends (drained, dropped, left, ended by overflow,
// DropRest twice); and several lanes fed from one run writer, with batched
// publishing, subscribers that switch between keeping up and falling behind
// and every overflow policy, each keep their order and count every message
// (accepted == delivered + dropped, nothing lost under kWait).
#include "tavrin/internal/lane/lane.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
using tavrin::internal::LaneRunWriter;
using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;
using Lane = tavrin::internal::LaneState<int64_t>;

const std::function<void(const SlowSubscriber&)> kNoSlowHook;

// An executor that queues what is posted; the test runs it when it chooses.
struct ManualExecutor {
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  tavrin::Executor Get() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(f));
    };
  }
  void RunAll() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (posted.empty()) return;
        f = std::move(posted.front());
        posted.pop_front();
      }
      f();
    }
  }
};

// How a lane is brought to its end before, or after, its Seal.
struct SealCase {
  const char* name;
  Overflow overflow;
  int64_t offered;     // messages offered before the Seal (capacity 4)
  bool leaves;         // the subscriber returns false at message 2
  bool dropBefore;     // DropRest before the task ran
  bool dropAfter;      // DropRest after the task ran (twice)
  bool drainedAtSeal;  // the callback runs inside Seal
};

TEST(LaneTask, TheSealCallbackRunsExactlyOnceHoweverTheLaneEnds) {
  const SealCase cases[] = {
      {"idle and empty", Overflow::kWait, 0, false, false, false, true},
      {"drains after the Seal", Overflow::kDropNewest, 3, false, false, false, false},
      {"drains, then DropRest twice", Overflow::kDropNewest, 3, false, false, true, false},
      {"DropRest before the task ran", Overflow::kDropOldest, 4, false, true, true, false},
      {"the subscriber leaves", Overflow::kDropNewest, 4, true, false, true, false},
      {"ended by overflow", Overflow::kEnd, 6, false, false, false, false},
  };
  for (const SealCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor ex;
    uint64_t calls = 0;
    auto lane = std::make_shared<Lane>(
        [&](const int64_t& v) {
          ++calls;
          return !(c.leaves && v == 2);
        },
        1, tavrin::WithLane(4, c.overflow).On(ex.Get()), nullptr);
    LaneRunWriter<int64_t> runs;
    for (int64_t i = 0; i < c.offered; ++i) (void)runs.Add(i);
    const auto s = runs.TakeStretch();
    if (!s.empty()) (void)lane->Offer(s.run, s.from, s.to, kNoSlowHook);
    int runsOfCallback = 0;
    lane->Seal([&] { ++runsOfCallback; });
    EXPECT_EQ(runsOfCallback, c.drainedAtSeal ? 1 : 0);
    if (c.dropBefore) lane->DropRest();
    ex.RunAll();
    if (c.dropAfter) {
      lane->DropRest();
      lane->DropRest();
    }
    ex.RunAll();
    EXPECT_EQ(runsOfCallback, 1);
    const LaneStats st = lane->Stats();
    EXPECT_EQ(st.pending, 0);
    EXPECT_EQ(st.accepted, st.delivered + st.dropped.Total());
    EXPECT_EQ(st.delivered, calls);
  }
}

// A stand-in for a topic's delivery task: one writer of runs, stretches
// offered to every lane with one call each, lanes published once per batch.
TEST(LaneTaskStress, LanesFedFromOneWriterKeepTheirOrderAndCountEveryMessage) {
  struct Sub {
    Overflow overflow;
    int64_t capacity;
  };
  const Sub subs[] = {{Overflow::kWait, 2},         {Overflow::kWait, 64},
                      {Overflow::kDropNewest, 8},   {Overflow::kDropOldest, 8},
                      {Overflow::kDropOldest, 300}, {Overflow::kEnd, 2000}};
  constexpr int kLanes = sizeof(subs) / sizeof(subs[0]);
  constexpr int64_t kMessages = 5000;
  struct Seen {
    std::atomic<int64_t> last{-1};
    std::atomic<uint64_t> count{0};
    std::atomic<bool> inOrder{true};
  };
  std::vector<Seen> seen(kLanes);
  std::vector<std::shared_ptr<Lane>> lanes;
  std::vector<Lane*> listed;
  for (int k = 0; k < kLanes; ++k) {
    lanes.push_back(std::make_shared<Lane>(
        [&seen, k](const int64_t& v) {
          Seen& s = seen[k];
          if (v <= s.last.load(std::memory_order_relaxed)) s.inOrder.store(false);
          s.last.store(v, std::memory_order_relaxed);
          s.count.fetch_add(1, std::memory_order_relaxed);
          // Falls behind for a while now and then, then keeps up again.
          if ((v / 1000) % 4 == k % 4) std::this_thread::yield();
          return true;
        },
        uint64_t(k), tavrin::WithLane(subs[k].capacity, subs[k].overflow), nullptr));
    lanes.back()->PublishBatchesTo(&listed);
  }
  std::atomic<int> slowReports{0};
  const std::function<void(const SlowSubscriber&)> slow = [&](const SlowSubscriber&) {
    slowReports.fetch_add(1);
  };
  std::vector<Lane*> offered;
  for (auto& l : lanes) offered.push_back(l.get());
  {
    LaneRunWriter<int64_t> runs;
    const auto offerAll = [&] {
      const auto s = runs.TakeStretch();
      if (s.empty()) return;
      std::erase_if(offered, [&](Lane* l) { return !l->Offer(s.run, s.from, s.to, slow); });
    };
    for (int64_t i = 0; i < kMessages; ++i) {
      if (runs.Full()) offerAll();
      (void)runs.Add(i);
      if (i % 97 == 96) {  // a batch ends
        offerAll();
        Lane::PublishListed(listed);
      }
    }
    offerAll();
    Lane::PublishListed(listed);
    runs.Release();
  }
  auto drained = kit::Channel<kit::Empty>::Make(kLanes);
  for (auto& l : lanes) l->Seal([drained] { (void)drained.Send({}); });
  for (int k = 0; k < kLanes; ++k) ASSERT_TRUE(RecvWithin(drained).has_value());
  for (int k = 0; k < kLanes; ++k) {
    SCOPED_TRACE(k);
    const LaneStats st = lanes[k]->Stats();
    EXPECT_TRUE(seen[k].inOrder.load());
    EXPECT_EQ(st.delivered, seen[k].count.load());
    EXPECT_EQ(st.pending, 0);
    EXPECT_EQ(st.accepted, st.delivered + st.dropped.Total());
    if (subs[k].overflow == Overflow::kWait) {
      EXPECT_EQ(st.delivered, uint64_t(kMessages)) << "kWait loses nothing";
    }
    if (!st.ended) {
      EXPECT_EQ(st.accepted, uint64_t(kMessages));
    }
    if (subs[k].overflow == Overflow::kWait || subs[k].overflow == Overflow::kDropOldest) {
      EXPECT_EQ(seen[k].last.load(), kMessages - 1) << "the newest message is never dropped";
    }
  }
}

}  // namespace
