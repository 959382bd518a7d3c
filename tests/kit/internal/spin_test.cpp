// The spin-then-park policy: a bounded spin keeps to its budget and its
// looks, and an idle waiter's AdaptiveSpin spins only while its spins found
// work, parks at once otherwise, and probes again every probeEvery waits.
// Everything here is counted in looks at `ready()`, never timed.
#include "tavrin/kit/internal/spin.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrin::kit::internal::AdaptiveSpin;
using tavrin::kit::internal::kSpin;
using tavrin::kit::internal::SpinBudget;
using tavrin::kit::internal::spinningHelps;
using tavrin::kit::internal::SpinUntil;

constexpr SpinBudget kBudget{64, 4};
// The looks of a whole spin (one before the first pause, then one every
// lookEvery pauses), and of a probe, which spins only for the part of the
// budget within which finding work pays (the first 1/kSpin.earnShare).
constexpr int kLooksOfAFullSpin = 1 + kBudget.pauses / kBudget.lookEvery;
constexpr int kLooksOfAProbe = 1 + kBudget.pauses / kSpin.earnShare / kBudget.lookEvery;
static_assert(kBudget.pauses % (kSpin.earnShare * kBudget.lookEvery) == 0);
static_assert(kLooksOfAProbe >= 3);

// A condition that holds from its `at`th look on (never, for 0), and counts
// its looks.
struct Ready {
  int at = 0;
  int looks = 0;
  bool operator()() {
    ++looks;
    return at != 0 && looks >= at;
  }
};

// What one wait did: its outcome and how many looks it took.
struct Wait {
  bool found;
  int looks;
};

Wait waitOnce(AdaptiveSpin& spin, int readyAt) {
  Ready ready{readyAt};
  const bool found = spin.Until(kBudget, ready);
  return {found, ready.looks};
}

class SpinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!spinningHelps()) GTEST_SKIP() << "this process may run on one CPU only: nobody spins";
  }
};

TEST_F(SpinTest, SpinUntilKeepsToItsBudgetAndLooks) {
  struct Case {
    int pauses, lookEvery, readyAt;
    bool found;
    int looks;
  };
  const Case cases[] = {
      {32, 4, 0, false, 1 + 8},  // never: the first look, then one per 4 pauses
      {32, 1, 0, false, 1 + 32},
      {32, 32, 0, false, 2},  // one look at the end of the budget, as lanes do
      {0, 1, 0, false, 1},    // no budget: the first look only
      {32, 4, 1, true, 1},    // already there: no pause at all
      {32, 4, 3, true, 3},    // found on the way: stops looking
      {32, 4, 9, true, 9},    // found at the very last look
  };
  for (const Case& c : cases) {
    Ready ready{c.readyAt};
    EXPECT_EQ(SpinUntil(c.pauses, ready, c.lookEvery), c.found)
        << c.pauses << "/" << c.lookEvery << " ready at " << c.readyAt;
    EXPECT_EQ(ready.looks, c.looks) << c.pauses << "/" << c.lookEvery << " ready at " << c.readyAt;
  }
}

// A waiter whose work never comes while it spins: kSpin.trust spins, then it
// parks at once (one look) but for a probe every kSpin.probeEvery waits, for
// as long as the trickle lasts.
TEST_F(SpinTest, AnIdleWaiterWhoseSpinsFindNothingParksAtOnceAndProbes) {
  AdaptiveSpin spin;
  std::vector<int> looks;
  for (int i = 0; i < kSpin.trust + 3 * kSpin.probeEvery; ++i) {
    const Wait w = waitOnce(spin, 0);
    ASSERT_FALSE(w.found);
    looks.push_back(w.looks);
  }
  std::vector<int> want;
  for (int i = 0; i < kSpin.trust; ++i) want.push_back(kLooksOfAFullSpin);
  for (int p = 0; p < 3; ++p) {
    for (int i = 1; i < kSpin.probeEvery; ++i) want.push_back(1);
    want.push_back(kLooksOfAProbe);
  }
  EXPECT_EQ(looks, want);
}

// A probe that finds work gives the waiter its credit back: it spins again
// at every wait, up to kSpin.trust misses in a row; a success in between
// starts the count again.
TEST_F(SpinTest, ASpinThatFindsWorkEarnsTheNextSpins) {
  AdaptiveSpin spin;
  for (int i = 0; i < kSpin.trust; ++i) ASSERT_FALSE(waitOnce(spin, 0).found);
  ASSERT_FALSE(spin.Spinning());
  for (int i = 1; i < kSpin.probeEvery; ++i) ASSERT_EQ(waitOnce(spin, 0).looks, 1);
  ASSERT_TRUE(spin.Spinning());
  const Wait probe = waitOnce(spin, 3);
  EXPECT_TRUE(probe.found);
  EXPECT_EQ(probe.looks, 3);

  // Credit back: misses spin in full until it runs out again...
  for (int i = 0; i + 1 < kSpin.trust; ++i) {
    EXPECT_TRUE(spin.Spinning());
    EXPECT_EQ(waitOnce(spin, 0).looks, kLooksOfAFullSpin);
  }
  // ...but a success before that keeps the waiter spinning.
  EXPECT_TRUE(waitOnce(spin, 2).found);
  for (int i = 0; i < kSpin.trust; ++i) {
    EXPECT_TRUE(spin.Spinning()) << "miss " << i;
    EXPECT_EQ(waitOnce(spin, 0).looks, kLooksOfAFullSpin);
  }
  EXPECT_FALSE(spin.Spinning());
  EXPECT_EQ(waitOnce(spin, 0).looks, 1);
}

// Work that is there at the first look is taken at once, whatever the
// history, and does not count as a wait: a waiter that parks at once still
// takes it, and its probe comes no sooner or later for it.
TEST_F(SpinTest, WorkAlreadyThereIsTakenAtOnceAndLeavesTheHistoryAlone) {
  AdaptiveSpin spin;
  for (int i = 0; i < kSpin.trust; ++i) ASSERT_FALSE(waitOnce(spin, 0).found);
  for (int i = 0; i < 3 * kSpin.probeEvery; ++i) {
    const Wait w = waitOnce(spin, 1);
    ASSERT_TRUE(w.found);
    ASSERT_EQ(w.looks, 1);
  }
  for (int i = 1; i < kSpin.probeEvery; ++i) EXPECT_EQ(waitOnce(spin, 0).looks, 1) << i;
  EXPECT_EQ(waitOnce(spin, 0).looks, kLooksOfAProbe);
}

// Work found only after the part of the budget that pays is taken (no
// park), but counts as a miss: a stream whose pauses are nearly as long as
// the budget costs a whole budget per message in spinning, more than a
// park would, so the waiter goes on to park at once.
TEST_F(SpinTest, WorkFoundLateIsTakenButDoesNotEarnTheNextSpin) {
  if (kSpin.earnShare == 1) GTEST_SKIP() << "the whole budget pays: nothing is found late";
  AdaptiveSpin spin;
  for (int i = 0; i < kSpin.trust; ++i) {
    ASSERT_TRUE(spin.Spinning()) << i;
    const Wait w = waitOnce(spin, kLooksOfAFullSpin);
    EXPECT_TRUE(w.found);
    EXPECT_EQ(w.looks, kLooksOfAFullSpin);
  }
  EXPECT_FALSE(spin.Spinning());
  EXPECT_EQ(waitOnce(spin, kLooksOfAFullSpin).looks, 1);
}

}  // namespace
