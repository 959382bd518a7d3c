// Per-thread slots and the gate on them: holds before the close are seen by
// the closer, none is granted after it, and a thread's slot outlives it only
// to be handed to a later thread.
#include "tavrin/internal/slots.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

namespace {

using tavrin::internal::SlotGate;
using tavrin::internal::SlotSnapshot;
using tavrin::internal::ThreadSlot;
using tavrin::tests::Eventually;

TEST(KitSlotGate, CloserSeesAHoldThatIsInsideUntilItLeaves) {
  SlotGate gate;
  ThreadSlot& me = ThreadSlot::Mine();
  ASSERT_TRUE(gate.Enter(me));
  gate.Leave(me);

  std::atomic<bool> entered{false}, leave{false};
  std::thread holder([&] {
    ThreadSlot& slot = ThreadSlot::Mine();
    EXPECT_NE(&slot, &me) << "each thread has a slot of its own";
    if (!gate.Enter(slot)) {
      ADD_FAILURE() << "refused before the close";
      return;
    }
    entered = true;
    while (!leave) std::this_thread::yield();
    gate.Leave(slot);
  });
  // The holder runs until told to leave: expectations only, then join.
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_TRUE(gate.Close());
  EXPECT_FALSE(gate.Close()) << "closing twice reports the second";
  EXPECT_FALSE(gate.Enter(me)) << "refused once closed";
  SlotSnapshot inside = gate.Inside();
  EXPECT_FALSE(inside.AllLeft()) << "the holder is still inside";
  leave = true;
  EXPECT_TRUE(Eventually([&] { return inside.AllLeft(); }));
  holder.join();
  EXPECT_FALSE(gate.Enter(me));
}

TEST(KitSlotGate, NoHoldOutlastsTheCloseUnderStress) {
  // Threads take holds in a loop and write their own plain counter inside
  // each. Once AllLeft holds, the closer reads every counter: a hold still
  // inside, or one granted later, would race with that read (a
  // ThreadSanitizer report) or be counted below as a late grant.
  constexpr int kThreads = 8;
  SlotGate gate;
  std::vector<int64_t> counters(kThreads, 0);
  std::atomic<bool> closerDone{false};
  std::atomic<int> lateGrants{0};
  std::latch started(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadSlot& me = ThreadSlot::Mine();
      started.arrive_and_wait();
      for (int k = 0; k < 200000; ++k) {
        const bool after = closerDone.load(std::memory_order_acquire);
        if (gate.Enter(me)) {
          if (after) lateGrants.fetch_add(1);
          ++counters[static_cast<std::size_t>(t)];
          gate.Leave(me);
        } else if (after && k % 64 == 0) {
          break;  // refused after the close: enough
        }
      }
    });
  }
  started.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let holds happen; not asserted
  // The threads still run: expectations only until they are joined.
  EXPECT_TRUE(gate.Close());
  SlotSnapshot inside = gate.Inside();
  EXPECT_TRUE(Eventually([&] { return inside.AllLeft(); }));
  int64_t total = 0;
  for (int64_t c : counters) total += c;
  closerDone.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  int64_t after = 0;
  for (int64_t c : counters) after += c;
  EXPECT_EQ(lateGrants.load(), 0);
  EXPECT_EQ(after, total) << "a hold was granted after the close was complete";
}

// Threads alive at the same time never share a slot; a thread that ended
// gives its slot to a later thread, so the table does not grow with threads
// that come and go.
TEST(KitThreadSlot, LiveThreadsHaveOwnSlotsAndAnEndedThreadsSlotIsReused) {
  auto slots = [] {
    std::size_t n = 0;
    ThreadSlot::ForEach([&n](const ThreadSlot&) { ++n; });
    return n;
  };
  constexpr int kAlive = 6;
  std::vector<uint32_t> indexes(kAlive);
  {
    std::latch allHaveSlots(kAlive);
    std::vector<std::thread> alive;
    for (int t = 0; t < kAlive; ++t) {
      alive.emplace_back([&, t] {
        indexes[static_cast<std::size_t>(t)] = ThreadSlot::Mine().Index();
        allHaveSlots.arrive_and_wait();  // nobody ends before all have a slot
      });
    }
    for (auto& th : alive) th.join();
  }
  std::vector<uint32_t> sorted = indexes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "two live threads were given the same slot";
  for (uint32_t i : indexes) EXPECT_LT(std::size_t{i}, slots()) << "an index beyond the table";

  uint32_t first = 0;
  std::thread([&] { first = ThreadSlot::Mine().Index(); }).join();
  const std::size_t made = slots();
  int reused = 0;
  for (int i = 0; i < 20; ++i) {
    uint32_t later = 0;
    std::thread([&] { later = ThreadSlot::Mine().Index(); }).join();
    reused += later == first;
  }
  EXPECT_GT(reused, 0) << "no later thread was given the slot of the one that ended";
  EXPECT_EQ(slots(), made) << "the table must not grow with threads that came and went";
}

}  // namespace
