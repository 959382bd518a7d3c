// Envelope: which messages are stored inline and which in a node of their
// own; that Seal makes the stored message with exactly one copy (from a
// const T&) or one move (from a T&&) and nothing more; that an envelope
// sealed already is handed on as it is; that Open and OpenMut reach the
// stored message itself; move-only messages; and a message larger than a
// thread's whole stack sealed and opened on that thread.
#include "tavrin/internal/envelope.hpp"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::Envelope;
using tavrin::internal::kInlineBytes;
using tavrin::internal::kInlineMessage;
using tavrin::internal::Open;
using tavrin::internal::OpenMut;
using tavrin::internal::Seal;

// Counts the copies and moves of its kind of message.
template <std::size_t Bytes, bool NothrowMove = true>
struct Counted {
  static inline int copies = 0;
  static inline int moves = 0;
  static void Reset() { copies = moves = 0; }

  explicit Counted(int v) : value(v) {}
  Counted(const Counted& o) : value(o.value) { ++copies; }
  Counted(Counted&& o) noexcept(NothrowMove) : value(o.value) { ++moves; }
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;

  int value;
  std::array<char, Bytes - sizeof(int)> pad{};
};

using SmallCounted = Counted<16>;
using EdgeCounted = Counted<kInlineBytes>;
using LargeCounted = Counted<kInlineBytes + 8>;
using ThrowingMoveCounted = Counted<16, false>;

struct MoveOnlyLarge {
  explicit MoveOnlyLarge(int v) : p(std::make_unique<int>(v)) {}
  MoveOnlyLarge(MoveOnlyLarge&&) noexcept = default;
  std::unique_ptr<int> p;
  std::array<char, 2 * kInlineBytes> pad{};
};

// Which messages are inline, and so what an envelope is.
static_assert(kInlineMessage<int64_t>);
static_assert(kInlineMessage<std::string>);
static_assert(kInlineMessage<std::shared_ptr<int>>);
static_assert(kInlineMessage<std::unique_ptr<int>>);
static_assert(kInlineMessage<EdgeCounted>, "exactly kInlineBytes is still inline");
static_assert(!kInlineMessage<LargeCounted>);
static_assert(!kInlineMessage<ThrowingMoveCounted>, "a move that may throw is boxed");
static_assert(!kInlineMessage<MoveOnlyLarge>);
static_assert(std::is_same_v<Envelope<int64_t>, int64_t>);
static_assert(std::is_same_v<Envelope<LargeCounted>, std::unique_ptr<LargeCounted>>);
static_assert(std::is_same_v<Envelope<ThrowingMoveCounted>, std::unique_ptr<ThrowingMoveCounted>>);

// A queue entry of a boxed message is one pointer however large the message.
static_assert(sizeof(Envelope<MoveOnlyLarge>) == sizeof(void*));

template <class T>
class EnvelopeOf : public ::testing::Test {};
using CountedKinds = ::testing::Types<SmallCounted, EdgeCounted, LargeCounted, ThrowingMoveCounted>;
TYPED_TEST_SUITE(EnvelopeOf, CountedKinds);

// The envelope made as a topic makes it: constructed in place from what Seal
// returns (HandOff::Push and a channel's send do this).
template <class T, class U>
Envelope<T> Make(U&& msg) {
  return Envelope<T>(Seal<T>(std::forward<U>(msg)));
}

TYPED_TEST(EnvelopeOf, SealCopiesOnceFromAConstRefAndMovesOnceFromAnRvalue) {
  using T = TypeParam;
  const T original(41);
  T::Reset();
  Envelope<T> copied = Make<T>(original);
  EXPECT_EQ(T::copies, 1);
  EXPECT_EQ(T::moves, 0);
  EXPECT_EQ(Open<T>(copied).value, 41);

  T source(42);
  T::Reset();
  Envelope<T> moved = Make<T>(std::move(source));
  EXPECT_EQ(T::copies, 0);
  EXPECT_EQ(T::moves, 1);
  EXPECT_EQ(Open<T>(moved).value, 42);

  // Handing an envelope on (a queue entry moved along) never touches a boxed
  // message; an inline one moves as itself.
  T::Reset();
  Envelope<T> handed = std::move(moved);
  EXPECT_EQ(T::copies, 0);
  EXPECT_EQ(T::moves, kInlineMessage<T> ? 1 : 0);
  EXPECT_EQ(Open<T>(handed).value, 42);
}

TYPED_TEST(EnvelopeOf, OpenAndOpenMutReachTheStoredMessage) {
  using T = TypeParam;
  Envelope<T> e = Make<T>(T(7));
  const T& read = Open<T>(e);
  T& owned = OpenMut<T>(e);
  EXPECT_EQ(&read, &owned);
  if constexpr (kInlineMessage<T>) {
    EXPECT_EQ(static_cast<const void*>(&read), static_cast<const void*>(&e));
  } else {
    EXPECT_EQ(&read, e.get());
  }
  owned.value = 8;
  EXPECT_EQ(Open<T>(e).value, 8);
}

TEST(Envelope, ANodeSealedAlreadyIsHandedOnAsItIs) {
  auto node = std::make_unique<LargeCounted>(5);
  const LargeCounted* where = node.get();
  LargeCounted::Reset();
  Envelope<LargeCounted> e = Make<LargeCounted>(std::move(node));
  EXPECT_EQ(e.get(), where) << "a sealed node must not be boxed again";
  EXPECT_EQ(LargeCounted::copies + LargeCounted::moves, 0);
}

TEST(Envelope, MoveOnlyMessagesSealAndMoveOut) {
  {
    Envelope<std::unique_ptr<int>> e = Make<std::unique_ptr<int>>(std::make_unique<int>(3));
    std::unique_ptr<int> out = std::move(OpenMut<std::unique_ptr<int>>(e));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 3);
  }
  {
    Envelope<MoveOnlyLarge> e = Make<MoveOnlyLarge>(MoveOnlyLarge(4));
    MoveOnlyLarge out = std::move(OpenMut<MoveOnlyLarge>(e));
    ASSERT_TRUE(out.p);
    EXPECT_EQ(*out.p, 4);
    EXPECT_FALSE(Open<MoveOnlyLarge>(e).p) << "the message was moved out of its node";
  }
}

// A message of 4 MiB sealed, read and moved out on a thread with a stack of
// 256 KiB: any frame on the way that held the message by value would run
// off the stack's end (a crash, or AddressSanitizer's stack-overflow).
struct Huge {
  std::array<unsigned char, std::size_t{4} << 20> bytes;
};
static_assert(!kInlineMessage<Huge>);

struct HugeRun {
  const Huge* source = nullptr;
  bool copiedWhole = false;
  bool movedWhole = false;
};

void* sealHuge(void* arg) {
  auto* run = static_cast<HugeRun*>(arg);
  Envelope<Huge> e = Make<Huge>(*run->source);
  run->copiedWhole = &Open<Huge>(e) != run->source &&
                     std::memcmp(Open<Huge>(e).bytes.data(), run->source->bytes.data(),
                                 run->source->bytes.size()) == 0;
  Envelope<Huge> handed = Make<Huge>(std::move(e));
  run->movedWhole = Open<Huge>(handed).bytes[12345] == run->source->bytes[12345];
  return nullptr;
}

TEST(Envelope, AMessageLargerThanTheStackNeverLandsOnIt) {
  auto source = std::make_unique<Huge>();
  for (std::size_t k = 0; k < source->bytes.size(); ++k) {
    source->bytes[k] = static_cast<unsigned char>(k * 31 + 7);
  }
  HugeRun run;
  run.source = source.get();
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{256} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &sealHuge, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(run.copiedWhole);
  EXPECT_TRUE(run.movedWhole);
}

}  // namespace
