// A topic's runs, driven directly: the writer hands out every stored message
// in exactly one stretch, in order, across runs; a run lives exactly as long
// as its last reference, wherever that reference is dropped, and destroys
// each message once; references dropped on other threads see every item the
// writer stored; letting a full run go before its stretch was offered fails
// the debug check.
#include "tavrin/internal/lane/run.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::kLaneCopies;
using tavrin::internal::LaneRun;
using tavrin::internal::LaneRunRef;
using tavrin::internal::LaneRunWriter;
using tavrin::internal::LaneSpan;
using tavrin::internal::LaneSpot;
using tavrin::internal::OpenLaneItem;

constexpr int64_t kItems = LaneRun<int64_t>::kItems;

// A message that counts its destructions, so that a message destroyed twice
// or never shows (it is not trivially copyable: lanes share it).
struct Counted {
  Counted(int64_t v, std::shared_ptr<std::atomic<int>> d) : value(v), destroyed(std::move(d)) {}
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int64_t value;
  std::shared_ptr<std::atomic<int>> destroyed;
  ~Counted() {
    if (destroyed) destroyed->fetch_add(1);
  }
};
static_assert(!kLaneCopies<Counted>);

// The two forms of a lane item: a copy of the message, and a share of it.
template <class T>
struct Fixture;
template <>
struct Fixture<int64_t> {
  static_assert(kLaneCopies<int64_t>);
  int64_t Item(int64_t v) const { return v; }
  static int64_t Value(const int64_t& m) { return m; }
};
template <>
struct Fixture<Counted> {
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const Counted> Item(int64_t v) const {
    return std::make_shared<const Counted>(v, destroyed);
  }
  static int64_t Value(const Counted& m) { return m.value; }
  int Destroyed() const { return destroyed->load(); }
};

template <class T>
class LaneRunTest : public testing::Test {
 protected:
  Fixture<T> f;
};
using ItemForms = testing::Types<int64_t, Counted>;
TYPED_TEST_SUITE(LaneRunTest, ItemForms);

// Stores `n` messages 0..n-1, taking a stretch after every `every` of them
// and before the writer lets a full run go, as a topic's delivery task does;
// keeps a reference (a span) for each stretch, as a lane queues them.
template <class T>
std::vector<LaneSpan<T>> StoreAndTake(LaneRunWriter<T>& w, const Fixture<T>& f, int64_t n,
                                      int64_t every) {
  std::vector<LaneSpan<T>> spans;
  const auto take = [&] {
    const auto s = w.TakeStretch();
    if (s.empty()) return;
    s.run->Ref();
    spans.push_back(LaneSpan<T>{LaneRunRef<T>(s.run), s.from, s.to});
  };
  for (int64_t i = 0; i < n; ++i) {
    if (w.Full()) take();
    const LaneSpot<T> at = w.Add(f.Item(i));
    EXPECT_EQ(Fixture<T>::Value(OpenLaneItem<T>(at.run->At(at.index))), i);
    if ((i + 1) % every == 0) take();
  }
  take();
  return spans;
}

TYPED_TEST(LaneRunTest, EveryMessageIsHandedOutInExactlyOneStretchInOrder) {
  using T = TypeParam;
  // Stretches that end inside a run, on its end, and that a full run cuts.
  for (int64_t every : {int64_t{1}, int64_t{7}, int64_t{kItems}, int64_t{300}}) {
    SCOPED_TRACE(every);
    LaneRunWriter<T> w;
    const std::vector<LaneSpan<T>> spans = StoreAndTake(w, this->f, 3 * kItems + 5, every);
    int64_t next = 0;
    LaneRun<T>* last = nullptr;
    for (const LaneSpan<T>& s : spans) {
      ASSERT_LT(s.begin, s.end);
      ASSERT_LE(s.end, LaneRun<T>::kItems);
      if (s.run.get() != last) {
        EXPECT_EQ(s.begin, 0u) << "a new run starts at its first item";
      }
      last = s.run.get();
      for (uint32_t i = s.begin; i != s.end; ++i) {
        EXPECT_EQ(Fixture<T>::Value(OpenLaneItem<T>(s.run.get()->At(i))), next++);
      }
    }
    EXPECT_EQ(next, 3 * kItems + 5);
  }
}

// Runs are freed with their last reference, whichever goes last: the
// writer's, or a span's (here a span of the first run outlives the writer).
TYPED_TEST(LaneRunTest, ARunLivesWhileAnyReferenceDoesAndDestroysEachMessageOnce) {
  using T = TypeParam;
  constexpr int64_t kMessages = 2 * kItems + 10;  // three runs, the last one partly filled
  std::vector<LaneSpan<T>> spans;
  {
    LaneRunWriter<T> w;
    spans = StoreAndTake(w, this->f, kMessages, 50);
    if constexpr (!kLaneCopies<T>) {
      EXPECT_EQ(this->f.Destroyed(), 0) << "every run is still referenced";
    }
  }  // the writer lets its run go
  // Drop every span but the first run's first one: the later runs go.
  LaneSpan<T> kept = std::move(spans.front());
  LaneSpan<T> shared{kept.run.Share(), kept.begin, kept.end};
  spans.clear();
  if constexpr (!kLaneCopies<T>) {
    EXPECT_EQ(this->f.Destroyed(), kMessages - kItems) << "the runs no span holds are freed";
  }
  kept.run.reset();
  EXPECT_EQ(Fixture<T>::Value(OpenLaneItem<T>(shared.run.get()->At(kItems - 1))), kItems - 1)
      << "the shared reference keeps the whole run";
  shared.run.reset();
  if constexpr (!kLaneCopies<T>) {
    EXPECT_EQ(this->f.Destroyed(), kMessages) << "each message destroyed exactly once";
  }
}

// Several lanes' tasks read the same runs and drop their references on their
// own threads while the writer goes on: each sees every item it was handed,
// and the run's destruction (in whichever thread drops the last reference)
// comes after every read. The sanitizers check the ordering.
TYPED_TEST(LaneRunTest, ReferencesDroppedOnOtherThreadsSeeEveryItem) {
  using T = TypeParam;
  constexpr int kReaders = 4;
  constexpr int64_t kMessages = 20 * kItems + 3;
  std::vector<std::vector<LaneSpan<T>>> handed(kReaders);
  std::atomic<int64_t> sum{0};
  {
    LaneRunWriter<T> w;
    std::vector<LaneSpan<T>> spans = StoreAndTake(w, this->f, kMessages, 100);
    for (LaneSpan<T>& s : spans) {
      for (int r = 1; r < kReaders; ++r) handed[r].push_back({s.run.Share(), s.begin, s.end});
      handed[0].push_back(std::move(s));
    }
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int64_t mine = 0;
      for (LaneSpan<T>& s : handed[r]) {
        for (uint32_t i = s.begin; i != s.end; ++i) {
          mine += Fixture<T>::Value(OpenLaneItem<T>(s.run.get()->At(i)));
        }
        s.run.reset();
      }
      sum.fetch_add(mine);
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(sum.load(), kReaders * (kMessages * (kMessages - 1) / 2));
  if constexpr (!kLaneCopies<T>) {
    EXPECT_EQ(this->f.Destroyed(), kMessages);
  }
}

#if TAVRIN_DEBUG_CHECKS_ON
TEST(LaneRunDeathTest, LettingAFullRunGoBeforeItsStretchWasOfferedFailsTheDebugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto lose = [] {
    LaneRunWriter<int64_t> w;
    for (int64_t i = 0; i <= kItems; ++i) (void)w.Add(i);  // the full run was never offered
  };
  EXPECT_DEATH(lose(), "debug check failed");
}
#endif

}  // namespace
