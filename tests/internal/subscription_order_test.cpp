// Subscription order across threads: numbering, the barrier a publisher
// puts, and the delivery loop's record of what is registered, against a
// reference that recomputes the registered prefix from scratch.
#include "tavrin/internal/subscription_order.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::Registrations;
using tavrin::internal::SubscriptionNumbers;

TEST(SubscriptionNumbers, NumbersAreDenseAcrossThreads) {
  SubscriptionNumbers numbers;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[static_cast<std::size_t>(t)].push_back(numbers.Next());
      });
    }
  }
  std::vector<uint64_t> all;
  for (auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // one thread's numbers grow
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), uint64_t{1});
  EXPECT_EQ(all, expected);
}

TEST(SubscriptionNumbers, ABarrierOnlyWhenSubscriptionsWereMadeSinceTheLastOne) {
  SubscriptionNumbers numbers;
  uint64_t seen = 0;
  EXPECT_EQ(numbers.BarrierFor(seen), 0u);  // none made yet
  (void)numbers.Next();
  (void)numbers.Next();
  EXPECT_EQ(numbers.BarrierFor(seen), 2u);
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(numbers.BarrierFor(seen), 0u);  // a steady stream adds none
  (void)numbers.Next();
  uint64_t otherPart = 0;
  EXPECT_EQ(numbers.BarrierFor(seen), 3u);
  EXPECT_EQ(numbers.BarrierFor(otherPart), 3u);  // each part keeps its own mark
}

// The largest n such that 1..n are all in `added`.
uint64_t ReferencePrefix(const std::set<uint64_t>& added) {
  uint64_t n = 0;
  while (added.count(n + 1) != 0) ++n;
  return n;
}

TEST(Registrations, ThePrefixFollowsEveryOrderOfRegistration) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + round % 40;
    std::vector<uint64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), uint64_t{1});
    if (round % 3 == 1) std::reverse(order.begin(), order.end());
    if (round % 3 == 2) std::shuffle(order.begin(), order.end(), rng);
    Registrations r;
    std::set<uint64_t> added;
    for (uint64_t number : order) {
      r.Add(number);
      added.insert(number);
      const uint64_t prefix = ReferencePrefix(added);
      ASSERT_EQ(r.UpTo(), prefix) << "round " << round << " after adding " << number;
      // A barrier passes exactly when every number up to it is registered.
      for (uint64_t b = 0; b <= static_cast<uint64_t>(n); ++b) {
        ASSERT_EQ(r.Passes(b), b <= prefix) << "round " << round << ", barrier " << b;
      }
    }
    EXPECT_EQ(r.UpTo(), static_cast<uint64_t>(n));
  }
}

}  // namespace
