// HandleState: end() from another thread waits for a running call (short
// ones it spins out, long ones it parks for) and no call starts after it;
// end() from inside the call returns at once and the callback is let go of
// when that call returns; the callback is let go of exactly once, however
// many end() race; a throwing call still leaves; and the sweep flag.
#include "tavrin/internal/handle_state.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/wrappers.hpp"

namespace {

using tavrin::Subscriber;
using tavrin::internal::CallbackState;
using tavrin::internal::endedThroughHandle;
using tavrin::internal::Guarded;
using tavrin::internal::HandleState;
using tavrin::tests::Eventually;
using tavrin::tests::FinishesWithin;

// Counts how often the callback was let go of.
class CountingState final : public HandleState {
 public:
  std::atomic<int> released{0};

 private:
  void destroyCallback() noexcept override { released.fetch_add(1); }
};

// Calls as a topic does: enter, the call, leave; whether it ran.
template <class F>
bool callThrough(HandleState& s, F&& f) {
  if (!s.enter()) return false;
  f();
  (void)s.leave();
  return true;
}

TEST(HandleState, EndWaitsForACallOnAnotherThreadAndNoneStartsAfter) {
  // Calls that end after a few spins, and ones that outlast the spin so
  // end() parks (its wake by leave() may be missed: the timed look must
  // still end it).
  for (const int callYields : {0, 50, 20000}) {
    SCOPED_TRACE(callYields);
    struct Shared {
      CountingState s;
      std::atomic<bool> inside{false};
      std::atomic<bool> endReturned{false};
      std::atomic<bool> lateCall{false};
      int64_t written = 0;  // plain: end() must order the call's writes before it returns
    };
    auto sh = std::make_shared<Shared>();
    std::thread caller([sh, callYields] {
      for (int k = 0; k < 1000000; ++k) {
        const bool ran = callThrough(sh->s, [&] {
          if (sh->endReturned.load()) sh->lateCall = true;
          sh->inside = true;
          for (int y = 0; y < callYields; ++y) std::this_thread::yield();
          ++sh->written;
        });
        if (!ran) return;
      }
    });
    ASSERT_TRUE(Eventually([&] { return sh->inside.load(); }, tavrin::tests::Poll::kYield));
    const bool ended = FinishesWithin([sh] {
      sh->s.end();
      sh->endReturned = true;
    });
    if (!ended) {
      ADD_FAILURE() << "end() never returned";
      caller.detach();
      return;
    }
    const int64_t seen = sh->written;  // races with a call still running, for TSan
    caller.join();
    EXPECT_FALSE(sh->lateCall.load()) << "a call started after end() returned";
    EXPECT_EQ(seen, sh->written) << "a call ran on after end() returned";
    EXPECT_EQ(sh->s.released.load(), 1);
    EXPECT_TRUE(sh->s.ended());
    EXPECT_FALSE(sh->s.enter()) << "no call starts once ended";
  }
}

TEST(HandleState, EndFromInsideTheCallReturnsAtOnceAndReleasesAfterIt) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto state = std::make_shared<CallbackState<int>>(Subscriber<int>());
  int releasedDuringCall = -1;
  state->fn = [state = state.get(), token = std::move(token), &releasedDuringCall,
               watch](const int&) {
    state->end();  // must not wait for the call it is inside
    releasedDuringCall = watch.expired() ? 1 : 0;
    return true;
  };
  Subscriber<int> guard = Guarded<int>{state};
  EXPECT_FALSE(endedThroughHandle<int>(guard));
  bool kept = true;
  ASSERT_TRUE(FinishesWithin([guard, &kept] { kept = guard(1); })) << "end() deadlocked";
  EXPECT_EQ(releasedDuringCall, 0) << "the callback was let go of while it ran";
  EXPECT_TRUE(watch.expired()) << "leave() must let go of the callback once the call returned";
  EXPECT_FALSE(kept) << "a subscription ended during its call leaves the topic";
  EXPECT_TRUE(endedThroughHandle<int>(guard));
  EXPECT_FALSE(guard(2)) << "no call once ended";
}

TEST(HandleState, ReleasedOnceHoweverManyEndsRace) {
  for (int round = 0; round < 200; ++round) {
    auto s = std::make_shared<CountingState>();
    std::atomic<bool> go{false};
    std::vector<std::thread> enders;
    for (int t = 0; t < 4; ++t) {
      enders.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        s->end();
      });
    }
    // A call racing the ends: either it runs and they wait, or it is
    // refused. Every other round it ends the subscription itself, so that
    // its leave() races them to let go.
    std::thread caller([&, round] {
      while (!go.load()) std::this_thread::yield();
      (void)callThrough(*s, [&] {
        if (round % 2 == 1) s->end();
      });
    });
    go = true;
    for (auto& t : enders) t.join();
    caller.join();
    ASSERT_EQ(s->released.load(), 1) << "round " << round;
  }
}

TEST(HandleState, ACallThatThrowsStillLeaves) {
  auto state = std::make_shared<CallbackState<int>>(
      Subscriber<int>([](const int&) -> bool { throw std::runtime_error("call"); }));
  Subscriber<int> guard = Guarded<int>{state};
  EXPECT_THROW(guard(1), std::runtime_error);
  // A mark left behind would make end() wait for a call that is gone.
  EXPECT_TRUE(FinishesWithin([state] { state->end(); }));
  EXPECT_FALSE(static_cast<bool>(state->fn)) << "end() lets go of the callback";
}

TEST(HandleState, EndRaisesTheSweepFlagOnceAndOutlivesIt) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CountingState s;
  s.setSweepFlag(flag);
  s.setId(9);
  EXPECT_EQ(s.id(), 9u);
  s.end();
  EXPECT_TRUE(flag->load()) << "the topic must learn a subscription ended";
  flag->store(false);
  s.end();
  EXPECT_FALSE(flag->load()) << "a second end() is not a second ending";
  EXPECT_EQ(s.released.load(), 1);

  // The flag does not keep its topic alive: an end() after the topic went.
  CountingState orphan;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  orphan.setSweepFlag(gone);
  gone.reset();
  orphan.end();
  EXPECT_EQ(orphan.released.load(), 1);
}

TEST(HandleState, AGuardedCallRunsTheCallbackAndKeepsItsAnswer) {
  int calls = 0;
  auto state = std::make_shared<CallbackState<int>>(Subscriber<int>([&](const int& v) {
    ++calls;
    return v != 0;
  }));
  Subscriber<int> guard = Guarded<int>{state};
  EXPECT_TRUE(guard(1));
  EXPECT_FALSE(guard(0)) << "the callback's own false still ends it";
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(endedThroughHandle<int>(guard)) << "returning false is not an end by handle";
  EXPECT_FALSE(endedThroughHandle<int>(Subscriber<int>([](const int&) { return true; })));
}

}  // namespace
