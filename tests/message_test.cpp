// Messages of any size and kind on both topics and in a Feed: stored once,
// off the stacks; read by const-reference subscribers without a copy;
// copied once for a by-value subscriber, as it asked; move-only messages
// where every subscriber reads by const reference.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;

// Counts its copies and moves; `Bytes` of payload make it small (kept
// inline in the queue) or large (kept in a node of its own).
struct Counts {
  std::atomic<int> copies{0};
  std::atomic<int> moves{0};
};

template <std::size_t Bytes>
struct Counted {
  explicit Counted(Counts* c, int64_t v) : counts(c), value(v) {}
  Counted(const Counted& o) : counts(o.counts), value(o.value) { counts->copies.fetch_add(1); }
  Counted(Counted&& o) noexcept : counts(o.counts), value(o.value) { counts->moves.fetch_add(1); }
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
  Counts* counts;
  int64_t value;
  std::array<char, Bytes> payload{};
};

using Small = Counted<8>;
using Large = Counted<4096>;
static_assert(tavrin::internal::kInlineMessage<Small>);
static_assert(!tavrin::internal::kInlineMessage<Large>);

template <class M>
class MessageCopies : public ::testing::Test {};
using MessageKinds = ::testing::Types<Small, Large>;
TYPED_TEST_SUITE(MessageCopies, MessageKinds);

constexpr int kSubscribers = 8;
constexpr int kMessages = 100;

// Publishes kMessages rvalues to kSubscribers const-reference subscribers
// of an AsyncTopic, and drains it.
template <class M>
int64_t PublishRvaluesAsync(Counts* counts) {
  auto topic = tavrin::NewAsyncTopic<M>(kit::Background());
  auto sum = std::make_shared<std::atomic<int64_t>>(0);
  for (int i = 0; i < kSubscribers; ++i) {
    EXPECT_FALSE(topic->Subscribe([sum](const M& m) {
      sum->fetch_add(m.value);
      return true;
    }));
  }
  for (int i = 0; i < kMessages; ++i) EXPECT_FALSE(topic->Publish(M(counts, i)));
  topic->Close();
  EXPECT_FALSE(topic->WaitDrained(kit::Background()));
  return sum->load();
}

TYPED_TEST(MessageCopies, ConstReferenceSubscribersGetNoCopy) {
  constexpr int64_t kSum = kSubscribers * int64_t{kMessages * (kMessages - 1) / 2};
  {
    Counts counts;
    EXPECT_EQ(PublishRvaluesAsync<TypeParam>(&counts), kSum);
    EXPECT_EQ(counts.copies.load(), 0) << "AsyncTopic";
    // Small: moved into the queue once. Large: moved into its node once.
    EXPECT_LE(counts.moves.load(), kMessages) << "AsyncTopic";
  }
  {
    Counts counts;
    auto topic = tavrin::NewSyncTopic<TypeParam>();
    int64_t sum = 0;
    for (int i = 0; i < kSubscribers; ++i) {
      ASSERT_FALSE(topic->Subscribe([&sum](const TypeParam& m) {
        sum += m.value;
        return true;
      }));
    }
    for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(topic->Publish(TypeParam(&counts, i)));
    const TypeParam lvalue(&counts, 0);
    ASSERT_FALSE(topic->Publish(lvalue));
    EXPECT_EQ(sum, kSum);
    EXPECT_EQ(counts.copies.load(), 0) << "SyncTopic";
    EXPECT_EQ(counts.moves.load(), 0) << "SyncTopic";
  }
}

TYPED_TEST(MessageCopies, AnLvalueIsCopiedOnceAndAByValueSubscriberGetsItsOwn) {
  Counts counts;
  auto topic = tavrin::NewAsyncTopic<TypeParam>(kit::Background());
  ASSERT_FALSE(topic->Subscribe([](const TypeParam&) { return true; }));
  ASSERT_FALSE(topic->Subscribe([](TypeParam m) { return m.value >= 0; }));  // asks for a copy
  const TypeParam msg(&counts, 1);
  ASSERT_FALSE(topic->Publish(msg));
  topic->Close();
  ASSERT_FALSE(topic->WaitDrained(kit::Background()));
  // One copy into the topic, one for the by-value subscriber.
  EXPECT_EQ(counts.copies.load(), 2);
  EXPECT_LE(counts.moves.load(), 1);
}

TEST(MoveOnlyMessages, WorkWithConstReferenceSubscribersOnBothTopics) {
  auto async = tavrin::NewAsyncTopic<std::unique_ptr<int>>(kit::Background());
  auto got = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(async->Subscribe([got](const std::unique_ptr<int>& p) {
    got->fetch_add(*p);
    return true;
  }));
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(async->Publish(std::make_unique<int>(i)));
  async->Close();
  ASSERT_FALSE(async->WaitDrained(kit::Background()));
  EXPECT_EQ(got->load(), 10);

  auto sync = tavrin::NewSyncTopic<std::unique_ptr<int>>();
  int sum = 0;
  ASSERT_FALSE(sync->Subscribe([&sum](const std::unique_ptr<int>& p) {
    sum += *p;
    return true;
  }));
  ASSERT_FALSE(sync->Publish(std::make_unique<int>(5)));
  EXPECT_EQ(sum, 5);
}

// Messages far larger than a thread's stack cannot live in any frame on the
// way: 4 MiB and 64 MiB, published from a thread with the default stack, as
// lvalue and rvalue, through both topics and a Feed.
template <std::size_t N>
struct Big {
  std::array<unsigned char, N> bytes;
};

template <std::size_t N>
std::unique_ptr<Big<N>> MakeBig(unsigned char fill) {
  auto b = std::make_unique<Big<N>>();
  b->bytes.fill(fill);
  return b;
}

template <std::size_t N>
bool AllAre(const Big<N>& b, unsigned char fill) {
  for (unsigned char c : b.bytes) {
    if (c != fill) return false;
  }
  return true;
}

template <std::size_t N>
void RunBig() {
  std::atomic<int> good{0};
  std::thread([&] {  // a thread with the default stack, as a user's would be
    auto topic = tavrin::NewAsyncTopic<Big<N>>(kit::Background());
    ASSERT_FALSE(topic->Subscribe([&good](const Big<N>& b) {
      if (AllAre(b, b.bytes[0])) good.fetch_add(1);
      return true;
    }));
    auto feed = topic->Feed();
    auto lvalue = MakeBig<N>(7);
    ASSERT_FALSE(topic->Publish(*lvalue));
    ASSERT_FALSE(topic->Publish(std::move(*MakeBig<N>(9))));
    int fed = 0;
    for (const Big<N>& b : feed) {
      if (AllAre(b, fed == 0 ? 7 : 9)) good.fetch_add(1);
      if (++fed == 2) break;
    }

    auto sync = tavrin::NewSyncTopic<Big<N>>();
    ASSERT_FALSE(sync->Subscribe([&good](const Big<N>& b) {
      if (AllAre(b, 3)) good.fetch_add(1);
      return true;
    }));
    ASSERT_FALSE(sync->Publish(*MakeBig<N>(3)));
    topic->Close();
    ASSERT_FALSE(topic->WaitDrained(kit::Background()));
  })
      .join();
  EXPECT_EQ(good.load(), 2 + 2 + 1);  // subscriber, feed, SyncTopic
}

TEST(LargeMessages, FourMebibytes) { RunBig<std::size_t{4} << 20>(); }
TEST(LargeMessages, SixtyFourMebibytes) { RunBig<std::size_t{64} << 20>(); }

}  // namespace
