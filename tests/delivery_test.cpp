// The two delivery passes, checked against worked examples and, on random
// lists, against what must hold whatever the order (each subscriber called
// once, exactly the stayers kept) and a queue model of the documented order.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/delivery.hpp"
#include "tavrin/wrappers.hpp"

namespace {

using tavrin::Subscriber;

constexpr int kMsg = 42;

// A subscriber that logs its starting slot on every call (or -1 if it got the
// wrong message) and stays or leaves as told. Being a named type, it can be
// recovered from the std::function to tell which slot a survivor came from.
struct Probe {
  int id;
  bool stays;
  std::vector<int>* calls;
  bool operator()(int msg) const {
    calls->push_back(msg == kMsg ? id : -1);
    return stays;
  }
};

std::vector<Subscriber<int>> MakeList(int n, const std::vector<int>& leavers,
                                      std::vector<int>* calls) {
  std::vector<Subscriber<int>> subs;
  subs.reserve(static_cast<std::size_t>(n) + 3);  // spare capacity must survive too
  for (int i = 0; i < n; ++i) {
    bool leaves = false;
    for (int l : leavers) leaves = leaves || l == i;
    subs.push_back(Probe{i, !leaves, calls});
  }
  return subs;
}

// Starting slots of the subscribers in `subs`; -99 for an empty callback.
std::vector<int> Slots(const std::vector<Subscriber<int>>& subs) {
  std::vector<int> ids;
  for (const auto& s : subs) {
    const Probe* p = s.target<Probe>();
    ids.push_back(p ? p->id : -99);
  }
  return ids;
}

struct Row {
  std::string name;
  int n;
  std::vector<int> leavers;       // starting slots whose call returns false
  std::vector<int> oldSurvivors;  // copying filter
  std::vector<int> oldCalls;
  std::vector<int> newSurvivors;  // in-place compaction
  std::vector<int> newCalls;
};

TEST(DeliveryPasses, SurvivorsAndCallOrderOfBothPasses) {
  const Row rows[] = {
      {"empty list", 0, {}, {}, {}, {}, {}},
      {"single subscriber leaves", 1, {0}, {}, {0}, {}, {0}},
      {"all of four leave", 4, {0, 1, 2, 3}, {}, {0, 1, 2, 3}, {}, {0, 3, 2, 1}},
      {"all of four stay", 4, {}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"two entries, first leaves", 2, {0}, {1}, {0, 1}, {1}, {0, 1}},
      {"three entries, first leaves", 3, {0}, {1, 2}, {0, 1, 2}, {2, 1}, {0, 2, 1}},
      {"three entries, back two leave", 3, {1, 2}, {0}, {0, 1, 2}, {0}, {0, 1, 2}},
      {"five entries, s1 and s4 leave",
       5,
       {1, 4},
       {0, 2, 3},
       {0, 1, 2, 3, 4},
       {0, 3, 2},
       {0, 1, 4, 3, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<int> all;
    for (int i = 0; i < r.n; ++i) all.push_back(i);

    {
      std::vector<int> calls;
      std::vector<Subscriber<int>> subs = MakeList(r.n, r.leavers, &calls);
      std::vector<Subscriber<int>> out = tavrin::internal::sequentialDeliveryOld(kMsg, subs);
      EXPECT_EQ(Slots(out), r.oldSurvivors) << "old pass survivors";
      EXPECT_EQ(calls, r.oldCalls) << "old pass call order";
      EXPECT_EQ(Slots(subs), all) << "old pass must leave its input as it was";
    }
    {
      std::vector<int> calls;
      std::vector<Subscriber<int>> subs = MakeList(r.n, r.leavers, &calls);
      const Subscriber<int>* storage = subs.data();
      const std::size_t capacity = subs.capacity();
      subs = tavrin::internal::sequentialDeliveryNew(kMsg, subs);  // the documented usage
      EXPECT_EQ(Slots(subs), r.newSurvivors) << "new pass survivors";
      EXPECT_EQ(calls, r.newCalls) << "new pass call order";
      EXPECT_EQ(subs.data(), storage) << "new pass must keep the same storage";
      EXPECT_EQ(subs.capacity(), capacity) << "new pass must keep the capacity";
    }
  }
}

// The in-place pass's documented order, told with a queue of the
// subscribers not yet called: take from the front; after one that leaves,
// take from the back until one stays, which fills the leaver's place. Returns
// the survivors by starting slot, in their places; appends the calls.
std::vector<int> QueueModel(const std::vector<bool>& stays, std::vector<int>& calls) {
  std::deque<int> notCalled;
  for (std::size_t i = 0; i < stays.size(); ++i) notCalled.push_back(static_cast<int>(i));
  std::vector<int> places;
  while (!notCalled.empty()) {
    const int front = notCalled.front();
    notCalled.pop_front();
    calls.push_back(front);
    if (stays[static_cast<std::size_t>(front)]) {
      places.push_back(front);
      continue;
    }
    while (!notCalled.empty()) {
      const int back = notCalled.back();
      notCalled.pop_back();
      calls.push_back(back);
      if (stays[static_cast<std::size_t>(back)]) {
        places.push_back(back);
        break;
      }
    }
  }
  return places;
}

// Random lists and keep patterns. Both passes call every subscriber exactly
// once and keep exactly the stayers; the copying pass calls them in list
// order and keeps the stayers in order; the in-place pass follows the queue
// model above. Printed seed reproduces a failure.
TEST(DeliveryPasses, RandomListsKeepExactlyTheStayersInTheDocumentedOrder) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4000; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    const double leaveRate = std::uniform_real_distribution<double>(0, 1)(rng);
    std::vector<bool> stays(static_cast<std::size_t>(n));
    std::vector<int> leavers, stayers;
    for (int i = 0; i < n; ++i) {
      stays[static_cast<std::size_t>(i)] = std::bernoulli_distribution(1 - leaveRate)(rng);
      (stays[static_cast<std::size_t>(i)] ? stayers : leavers).push_back(i);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n));
    std::vector<int> all;
    for (int i = 0; i < n; ++i) all.push_back(i);

    std::vector<int> oldCalls;
    std::vector<Subscriber<int>> oldIn = MakeList(n, leavers, &oldCalls);
    ASSERT_EQ(Slots(tavrin::internal::sequentialDeliveryOld(kMsg, oldIn)), stayers);
    ASSERT_EQ(oldCalls, all);

    std::vector<int> newCalls;
    std::vector<Subscriber<int>> subs = MakeList(n, leavers, &newCalls);
    subs = tavrin::internal::sequentialDeliveryNew(kMsg, subs);
    const std::vector<int> survivors = Slots(subs);
    // What holds whatever the order: each called once, the stayers kept.
    std::vector<int> sortedCalls = newCalls, sortedSurvivors = survivors;
    std::sort(sortedCalls.begin(), sortedCalls.end());
    std::sort(sortedSurvivors.begin(), sortedSurvivors.end());
    ASSERT_EQ(sortedCalls, all) << "a subscriber was not called exactly once";
    ASSERT_EQ(sortedSurvivors, stayers) << "survivors are not exactly the stayers";
    // The order and the places, against the model.
    std::vector<int> modelCalls;
    ASSERT_EQ(survivors, QueueModel(stays, modelCalls)) << "survivors in the wrong places";
    ASSERT_EQ(newCalls, modelCalls) << "calls out of the documented order";
  }
}

TEST(NoOp, StaysForEveryValue) {
  const Subscriber<int64_t> stay = tavrin::NoOp<int64_t>();
  ASSERT_TRUE(static_cast<bool>(stay));
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{INT64_MIN}, int64_t{INT64_MAX}}) {
    EXPECT_TRUE(stay(v)) << v;
  }
  EXPECT_TRUE(tavrin::NoOp<std::string>()(std::string()));
}

}  // namespace
