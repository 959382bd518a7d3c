// The per-producer hand-off queue: every entry drained exactly once, each
// producer's entries in its order across both kinds, across block
// boundaries and block reuse, a throwing handler leaving it consistent, and
// messages left behind destroyed with it.
#include "tavrin/internal/handoff.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

namespace {

using tavrin::internal::HandOff;
using tavrin::internal::ThreadSlot;
using Queue = HandOff<int64_t>;
// The kind byte pushed with each pointer entry; Drain passes it back to the pointer handler beside
// the pointer.
constexpr uint8_t kPointer = 1;

// The integer travels as the pointer's bits and is never dereferenced. Values with an id above bit
// 32 survive the round trip only where uintptr_t has 64 bits.
void* asPointer(int64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
int64_t fromPointer(void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(KitHandOff, EveryEntryOnceInEachProducersOrderAcrossKinds) {
  // Producers push (id, n) as a message, and every fifth as a pointer entry
  // instead, while one consumer drains concurrently.
  constexpr int kProducers = 6;
  constexpr int64_t kPerProducer = 60000;  // many blocks: growth and reuse
  Queue q;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int id = 0; id < kProducers; ++id) {
    producers.emplace_back([&, id] {
      // Looked up inside the producer's own thread, because the slot belongs to the calling
      // thread; looked up outside, all producers would share one part.
      auto& part = q.PartOf(ThreadSlot::Mine());
      for (int64_t n = 0; n < kPerProducer; ++n) {
        // The shift binds before the |, so id 2 with n 4 gives 0x200000004; n stays below 60000
        // and never reaches the id's bits.
        const int64_t v = int64_t{id} << 32 | n;
        if (n % 5 == 4) {
          q.PushPointer(part, kPointer, asPointer(v));
        } else {
          q.Push(part, v);
        }
      }
      done.fetch_add(1);
    });
  }
  std::vector<int64_t> next(kProducers, 0);
  bool ok = true;
  // next[id] is the n due from that producer, so a lost, repeated or reordered entry shows up as a
  // mismatch. The range test comes first in the || chain to keep a corrupt id from indexing past
  // the vector.
  auto check = [&](int64_t v, bool pointer) {
    const auto id = static_cast<std::size_t>(v >> 32);
    const int64_t n = v & 0xffffffff;
    if (id >= next.size() || n != next[id] || pointer != (n % 5 == 4)) ok = false;
    if (id < next.size()) next[id] = n + 1;
  };
  auto drain = [&] {
    return q.Drain([&](int64_t& v) { check(v, false); },
                   [&](uint8_t kind, void* p) {
                     check(fromPointer(p), kind == kPointer);
                     return true;
                   });
  };
  // The producers use this frame: on a bad entry stop draining, join them,
  // then report.
  while (ok && done.load() < kProducers) {
    if (drain() == 0) std::this_thread::yield();
  }
  // Joined before the ASSERT, which returns on failure: destroying a joinable std::thread would
  // terminate the program.
  for (auto& t : producers) t.join();
  ASSERT_TRUE(ok) << "an entry out of order, twice, or of the wrong kind";
  // Takes what was pushed between the loop's last drain and the final done increment; with the
  // producers joined, nothing more can arrive.
  drain();
  EXPECT_TRUE(ok) << "an entry out of order, twice, or of the wrong kind";
  EXPECT_TRUE(q.Empty());
  for (int id = 0; id < kProducers; ++id)
    EXPECT_EQ(next[static_cast<std::size_t>(id)], kPerProducer);
}

TEST(KitHandOff, EmptyFollowsPushAndDrainAcrossBlocks) {
  Queue q;
  auto& part = q.PartOf(ThreadSlot::Mine());
  EXPECT_EQ(&part, &q.PartOf(ThreadSlot::Mine())) << "one part per thread";
  EXPECT_TRUE(q.Empty());
  std::vector<int64_t> got;
  // One part serves all the totals, so each run starts where the last one stopped: after 0, 1, 8,
  // 16 and 25 entries.
  for (int64_t total : {int64_t{1}, int64_t{7}, int64_t{8}, int64_t{9}, int64_t{700}}) {
    for (int64_t n = 0; n < total; ++n) q.Push(part, n);
    EXPECT_FALSE(q.Empty()) << total;
    got.clear();
    EXPECT_EQ(q.Drain([&](int64_t& v) { got.push_back(v); }, [](uint8_t, void*) { return true; }),
              static_cast<std::size_t>(total));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(total));
    for (int64_t n = 0; n < total; ++n) EXPECT_EQ(got[static_cast<std::size_t>(n)], n);
    EXPECT_TRUE(q.Empty()) << total;
  }
}

TEST(KitHandOff, ThrowingHandlerLeavesTheRestQueued) {
  Queue q;
  auto& part = q.PartOf(ThreadSlot::Mine());
  for (int64_t n = 1; n <= 3; ++n) q.Push(part, n);
  std::vector<int64_t> got;
  // The value is recorded before the throw, and the entry that threw counts as consumed: the first
  // Drain sees 1 and 2, the second returns 1 for the 3 alone.
  auto handler = [&](int64_t& v) {
    got.push_back(v);
    if (v == 2) throw std::runtime_error("handler");
  };
  EXPECT_THROW(q.Drain(handler, [](uint8_t, void*) { return true; }), std::runtime_error);
  EXPECT_EQ(q.Drain(handler, [](uint8_t, void*) { return true; }), 1u);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));
}

TEST(KitHandOff, MessagesLeftBehindAreDestroyedWithTheQueue) {
  auto token = std::make_shared<int>(0);
  {
    HandOff<std::shared_ptr<int>> q;
    auto& part = q.PartOf(ThreadSlot::Mine());
    for (int n = 0; n < 40; ++n) q.Push(part, token);
    EXPECT_EQ(token.use_count(), 41);
    // Drain some, so that one block is finished and kept as the spare.
    std::size_t taken = 0;
    // Takes a reference and moves nothing out, so letting go of each drained message is left to
    // the queue.
    auto take = [&](std::shared_ptr<int>&) { ++taken; };
    EXPECT_EQ(q.Drain(take, [](uint8_t, void*) { return true; }), 40u);
    // These 30 are still queued when q goes out of scope; the count falls back to 1 only if they
    // and the 40 drained ones are all destroyed.
    for (int n = 0; n < 30; ++n) q.Push(part, token);
  }
  EXPECT_EQ(token.use_count(), 1) << "queued messages must be destroyed with the queue";
}

TEST(KitHandOff, APointerEntryLeftInPlaceHoldsBackOnlyItsPart) {
  Queue q;
  auto& mine = q.PartOf(ThreadSlot::Mine());
  q.Push(mine, 1);
  q.PushPointer(mine, kPointer, asPointer(2));
  q.Push(mine, 3);
  // Joined at once, so both pushes are complete before the first Drain, and the part's entries
  // must outlast the thread that pushed them.
  std::thread([&] {
    auto& other = q.PartOf(ThreadSlot::Mine());
    q.Push(other, 10);
    q.Push(other, 11);
  }).join();
  std::vector<int64_t> got;
  bool hold = true;
  auto onMessage = [&](int64_t& v) { got.push_back(v); };
  // Returning false leaves the entry at the front of its part, uncounted, and 3 waits behind it to
  // keep the producer's order.
  auto onPointer = [&](uint8_t, void* p) {
    if (hold) return false;
    got.push_back(fromPointer(p));
    return true;
  };
  EXPECT_EQ(q.Drain(onMessage, onPointer), 3u) << "1 and the other part's two";
  // Sorted because the test fixes no order between the two parts.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 10, 11}));
  EXPECT_FALSE(q.Empty());
  EXPECT_EQ(q.Drain(onMessage, onPointer), 0u) << "still held";
  hold = false;
  got.clear();
  EXPECT_EQ(q.Drain(onMessage, onPointer), 2u);
  EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(q.Empty());
}

}  // namespace
