// Backlog: never more than `limit` places taken, under concurrent threads
// and suspended waiters; what a wait ends with at once and what wakes a
// waiting thread (a Give, the close, its context); the suspended waiters:
// held by Give first come first served and fired by the loop only after
// Promote, kicked for when given off the loop, fired once by the close or
// their cancellation, and a forgotten one's place given back; refusals
// counted.
#include "tavrin/internal/backlog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/coroutine.hpp"
#include "tests/patience.hpp"

#include "tavrin/internal/await.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::internal::AwaitNode;
using tavrin::internal::Backlog;
using tavrin::tests::Eventually;
using tavrin::tests::Loop;
using Wait = Backlog::Wait;

// Takes every free place; how many it took.
int64_t takeAll(Backlog& b) {
  int64_t n = 0;
  while (b.TryTake()) ++n;
  return n;
}

// Waits until done() holds, giving up only once progress() has not moved
// for kPatience: for a stress run whose length depends on the machine.
template <class Progress, class Done>
bool finishesWhileProgressing(Progress progress, Done done) {
  auto last = progress();
  auto deadline = std::chrono::steady_clock::now() + tavrin::tests::kPatience;
  while (!done()) {
    const auto now = progress();
    if (now != last) {
      last = now;
      deadline = std::chrono::steady_clock::now() + tavrin::tests::kPatience;
    } else if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// A suspended waiter: counts its firings.
struct Waiter {
  AwaitNode node;
  std::atomic<int> fired{0};
  std::function<void()> onFire;
  explicit Waiter(const tavrin::Executor* ex = nullptr) {
    node.executor = ex;
    node.arg = this;
    node.resume = [](void* a) {
      auto* w = static_cast<Waiter*>(a);
      if (w->onFire) w->onFire();
      w->fired.fetch_add(1);
    };
  }
  Wait outcome() const { return static_cast<Wait>(node.outcome); }
};

TEST(Backlog, TryTakeTakesAtMostTheLimitAndGiveMakesRoom) {
  for (const int64_t limit : {1, 2, 5}) {
    SCOPED_TRACE(limit);
    Backlog b(limit);
    EXPECT_EQ(takeAll(b), limit);
    EXPECT_FALSE(b.TryTake()) << "a failed try must not hold a place";
    b.Give(1, true);
    EXPECT_TRUE(b.TryTake());
    EXPECT_FALSE(b.TryTake());
    b.Give(limit, true);
    EXPECT_EQ(takeAll(b), limit);
  }
  Backlog b(1);
  EXPECT_EQ(b.Refused(), 0u);
  b.Refuse();
  b.Refuse();
  EXPECT_EQ(b.Refused(), 2u);
}

TEST(Backlog, AWaitThatNeedNotWaitEndsAtOnce) {
  struct Case {
    const char* name;
    int64_t takenBefore;  // of a limit of 2
    bool closed;
    bool contextEnded;
    Wait expect;
  };
  const Case cases[] = {
      {"room", 1, false, false, Wait::kTaken},
      {"full, context ended", 2, false, true, Wait::kContextEnded},
      {"room, closed", 0, true, false, Wait::kClosed},
      {"full, closed", 2, true, false, Wait::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool suspended : {false, true}) {
      SCOPED_TRACE(suspended ? "suspended waiter" : "thread");
      auto owned = std::make_shared<Backlog>(2);
      Backlog& b = *owned;
      for (int64_t k = 0; k < c.takenBefore; ++k) ASSERT_TRUE(b.TryTake());
      if (c.closed) b.Close();
      auto [ctx, cancel] = kit::WithCancel(kit::Background());
      if (c.contextEnded) cancel();
      auto got = std::make_shared<Wait>(Wait::kWaiting);
      if (suspended) {
        Waiter w;
        w.node.cancelled = c.contextEnded;  // what its stop callback marks
        *got = b.PollRoom(&w.node);
        EXPECT_EQ(w.fired.load(), 0);
      } else {
        const bool returned = tavrin::tests::FinishesWithin(
            [owned, got, ctx = ctx] { *got = owned->WaitForRoom(ctx); });
        if (!returned) {
          b.Close();  // lets the waiter go
          FAIL() << "waited for nothing";
        }
      }
      cancel();
      EXPECT_EQ(*got, c.expect);
      // Only a taken wait holds a place.
      const int64_t free = 2 - c.takenBefore - (c.expect == Wait::kTaken ? 1 : 0);
      if (!c.closed) {
        EXPECT_EQ(takeAll(b), free);
      }
    }
  }
}

TEST(Backlog, AWaitingThreadIsWokenByAGiveTheCloseOrItsContext) {
  enum class By { kGiveOnLoop, kGiveOffLoop, kClose, kContext };
  struct Case {
    const char* name;
    By by;
    Wait expect;
  };
  const Case cases[] = {
      {"a give by the loop", By::kGiveOnLoop, Wait::kTaken},
      {"a give off the loop", By::kGiveOffLoop, Wait::kTaken},
      {"the close", By::kClose, Wait::kClosed},
      {"its context", By::kContext, Wait::kContextEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Early and late wakers: one acts at once (maybe before the wait
    // begins), one after the waiter has had time to sleep.
    for (const int delayMs : {0, 5}) {
      struct Shared {
        Backlog b{1};
        std::atomic<int> result{-1};
      };
      auto sh = std::make_shared<Shared>();
      ASSERT_TRUE(sh->b.TryTake());
      auto [ctx, cancel] = kit::WithCancel(kit::Background());
      std::thread waiter(
          [sh, ctx = ctx] { sh->result = static_cast<int>(sh->b.WaitForRoom(ctx)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      switch (c.by) {
        case By::kGiveOnLoop:
          sh->b.Give(1, true);
          break;
        case By::kGiveOffLoop:
          sh->b.Give(1, false);
          break;
        case By::kClose:
          sh->b.Close();
          break;
        case By::kContext:
          cancel();
          break;
      }
      const bool woken = Eventually([&] { return sh->result.load() >= 0; });
      cancel();
      if (!woken) {
        sh->b.Close();  // releases it, if the close itself was not what failed
        if (!Eventually([&] { return sh->result.load() >= 0; })) {
          waiter.detach();  // owns what it touches
          FAIL() << "a waiting thread never woke";
        }
        ADD_FAILURE() << "a waiting thread was not woken, delay " << delayMs;
      }
      waiter.join();
      EXPECT_EQ(static_cast<Wait>(sh->result.load()), c.expect) << "delay " << delayMs;
    }
  }
}

TEST(Backlog, ConcurrentThreadsNeverHoldMoreThanTheLimit) {
  // Threads take places (waiting, or trying and counting a refusal), hold
  // them for a moment and give them back. A lost wake-up leaves a thread
  // waiting: the close then releases it, and the test fails instead of
  // hanging.
  constexpr int64_t kLimit = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 1000;
  struct Shared {
    Backlog b{kLimit};
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> most{0};
    std::atomic<uint64_t> refusals{0};
    std::atomic<int> done{0};
    std::atomic<int> closedEarly{0};
  };
  auto sh = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([sh, t] {
      for (int k = 0; k < kRounds; ++k) {
        if ((k + t) % 4 == 0) {
          if (!sh->b.TryTake()) {
            sh->b.Refuse();
            sh->refusals.fetch_add(1);
            continue;
          }
        } else if (sh->b.WaitForRoom(kit::Background()) != Wait::kTaken) {
          sh->closedEarly.fetch_add(1);
          break;
        }
        const int64_t now = sh->held.fetch_add(1) + 1;
        int64_t most = sh->most.load();
        while (now > most && !sh->most.compare_exchange_weak(most, now)) {
        }
        std::this_thread::yield();
        sh->held.fetch_sub(1);
        sh->b.Give(1, k % 2 == 0);
      }
      sh->done.fetch_add(1);
    });
  }
  const bool finished = finishesWhileProgressing(
      [&] { return sh->b.Refused() + static_cast<uint64_t>(sh->most.load() + sh->held.load()); },
      [&] { return sh->done.load() == kThreads; });
  if (!finished) sh->b.Close();
  for (auto& th : threads) th.join();
  EXPECT_TRUE(finished) << "a waiting thread was never woken";
  EXPECT_EQ(sh->closedEarly.load(), 0);
  EXPECT_LE(sh->most.load(), kLimit);
  EXPECT_EQ(sh->b.Refused(), sh->refusals.load());
  EXPECT_EQ(takeAll(sh->b), kLimit) << "every place came back";
}

TEST(Backlog, GiveHoldsSuspendedWaitersInOrderAndTheLoopFiresThemAfterPromote) {
  Backlog b(1);
  int kicks = 0;
  b.SetKick([&] { ++kicks; });
  ASSERT_TRUE(b.TryTake());
  Waiter first, second;
  ASSERT_EQ(b.PollRoom(&first.node), Wait::kWaiting);
  ASSERT_EQ(b.PollRoom(&second.node), Wait::kWaiting);
  EXPECT_FALSE(b.AnyHeld());

  b.Give(1, true);  // the loop took a message: the first is held its place
  EXPECT_TRUE(b.AnyHeld());
  EXPECT_EQ(first.outcome(), Wait::kTaken);
  EXPECT_EQ(kicks, 0) << "the loop fires what it holds itself";
  EXPECT_FALSE(b.TryTake()) << "the place is the held waiter's";
  EXPECT_EQ(b.FireHeld(false), 0u) << "held until Promote";
  EXPECT_EQ(first.fired.load(), 0);
  b.Promote();
  EXPECT_EQ(b.FireHeld(false), 1u);
  EXPECT_EQ(first.fired.load(), 1);
  EXPECT_EQ(second.fired.load(), 0) << "one place, one waiter";
  EXPECT_FALSE(b.AnyHeld());

  b.Give(1, false);  // off the loop: the loop must be kicked to fire it
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(second.outcome(), Wait::kTaken);
  b.Promote();
  EXPECT_EQ(b.FireHeld(false), 1u);
  EXPECT_EQ(second.fired.load(), 1);
  EXPECT_EQ(first.fired.load(), 1);
  EXPECT_FALSE(b.TryTake());
}

TEST(Backlog, TheCloseFiresEveryWaiterOnceWithWhatItHas) {
  Backlog b(1);
  ASSERT_TRUE(b.TryTake());
  Waiter due, held, waiting;
  ASSERT_EQ(b.PollRoom(&due.node), Wait::kWaiting);
  ASSERT_EQ(b.PollRoom(&held.node), Wait::kWaiting);
  ASSERT_EQ(b.PollRoom(&waiting.node), Wait::kWaiting);
  b.Give(1, true);  // `due` is held a place
  b.Promote();      // and is due to be fired
  b.Give(1, true);  // `held` is held a place, not yet due
  EXPECT_EQ(due.fired.load() + held.fired.load(), 0);
  b.Close();
  EXPECT_EQ(due.fired.load(), 1);
  EXPECT_EQ(held.fired.load(), 1);
  EXPECT_EQ(waiting.fired.load(), 1);
  EXPECT_EQ(due.outcome(), Wait::kTaken) << "a place taken before the close stays taken";
  EXPECT_EQ(held.outcome(), Wait::kTaken);
  EXPECT_EQ(waiting.outcome(), Wait::kClosed);
  EXPECT_FALSE(b.AnyHeld());
  // Closed for good: every later wait ends at once, and nothing more fires.
  Waiter late;
  EXPECT_EQ(b.PollRoom(&late.node), Wait::kClosed);
  b.Give(2, true);
  EXPECT_EQ(b.FireHeld(true), 0u);
  b.CancelRoom(&waiting.node);
  EXPECT_EQ(waiting.fired.load(), 1);
}

TEST(Backlog, ACancelledWaiterIsFiredOnceAndTakesNoPlace) {
  Backlog b(1);
  ASSERT_TRUE(b.TryTake());
  Waiter w, other;
  ASSERT_EQ(b.PollRoom(&w.node), Wait::kWaiting);
  ASSERT_EQ(b.PollRoom(&other.node), Wait::kWaiting);
  b.CancelRoom(&w.node);
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.outcome(), Wait::kContextEnded);
  b.Give(1, true);
  EXPECT_EQ(other.outcome(), Wait::kTaken) << "the place goes to the next waiter";
  b.Promote();
  EXPECT_EQ(b.FireHeld(false), 1u);
  EXPECT_EQ(w.fired.load(), 1) << "fired twice";
  EXPECT_EQ(other.fired.load(), 1);

  // A cancellation that comes once the waiter is held changes nothing: it is
  // fired once, with its place.
  Waiter late;
  ASSERT_EQ(b.PollRoom(&late.node), Wait::kWaiting);
  b.Give(1, true);
  b.CancelRoom(&late.node);
  EXPECT_EQ(late.fired.load(), 0);
  b.Promote();
  EXPECT_EQ(b.FireHeld(false), 1u);
  EXPECT_EQ(late.fired.load(), 1);
  EXPECT_EQ(late.outcome(), Wait::kTaken);
}

TEST(Backlog, AForgottenWaiterIsNeverFiredAndItsPlaceComesBack) {
  // Where the waiter is when its awaiter goes: still waiting, held, due
  // (promoted), or fired through a post that has not run yet.
  enum class At { kWaiting, kHeld, kPromoted, kPosted };
  for (const At at : {At::kWaiting, At::kHeld, At::kPromoted, At::kPosted}) {
    SCOPED_TRACE(static_cast<int>(at));
    Loop loop;
    const tavrin::Executor ex = loop.Exec();
    auto owner = std::make_shared<int>(0);
    Backlog b(1);
    b.SetOwner(owner);
    b.SetKick([] {});
    ASSERT_TRUE(b.TryTake());
    Waiter w(at == At::kPosted ? &ex : nullptr);
    ASSERT_EQ(b.PollRoom(&w.node), Wait::kWaiting);
    if (at != At::kWaiting) b.Give(1, true);
    if (at == At::kPromoted || at == At::kPosted) b.Promote();
    if (at == At::kPosted) {
      EXPECT_EQ(b.FireHeld(false), 1u);
      EXPECT_EQ(loop.Posted(), 1u);
    }
    b.ForgetRoom(&w.node);
    loop.RunReady();
    EXPECT_EQ(b.FireHeld(true), 0u);
    EXPECT_EQ(w.fired.load(), 0);
    // The place: still the first TryTake's while it waited; given back once
    // it was taken for the waiter.
    if (at == At::kWaiting) {
      EXPECT_FALSE(b.TryTake());
      b.Give(1, true);
      EXPECT_FALSE(b.AnyHeld()) << "a forgotten waiter was held a place";
    }
    EXPECT_TRUE(b.TryTake()) << "the place taken for a forgotten waiter is lost";
    EXPECT_FALSE(b.TryTake());
  }
}

TEST(Backlog, APostedFiringRunsOnTheExecutorAndKeepsTheOwnerAlive) {
  Loop loop;
  const tavrin::Executor ex = loop.Exec();
  auto owner = std::make_shared<Backlog>(1);
  Backlog& b = *owner;
  b.SetOwner(owner);
  ASSERT_TRUE(b.TryTake());
  Waiter w(&ex);
  ASSERT_EQ(b.PollRoom(&w.node), Wait::kWaiting);
  b.Give(1, true);
  b.Promote();
  EXPECT_EQ(b.FireHeld(false), 1u);
  EXPECT_EQ(w.fired.load(), 0) << "fired inline, not on its executor";
  std::weak_ptr<Backlog> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired()) << "the post must keep the owner alive";
  EXPECT_EQ(loop.RunReady(), 1u);
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.outcome(), Wait::kTaken);
  EXPECT_TRUE(watch.expired());
}

TEST(Backlog, ThreadsAndSuspendedWaitersAgainstALoopNeverExceedTheLimit) {
  // Publishers put messages in a queue once they hold a place: threads wait
  // in WaitForRoom, suspended ones (on threads of their own here, resumed
  // by a semaphore the firing releases) in PollRoom. A loop takes messages
  // and gives places back as a topic's does: Give, then Promote, one more
  // look at the queue, FireHeld. The queue never holds more than the limit;
  // every message arrives; no waiter is forgotten.
  constexpr int64_t kLimit = 2;
  constexpr int kThreads = 3;
  constexpr int kSuspended = 3;
  constexpr int kPerPublisher = 1000;
  struct Shared {
    Backlog b{kLimit};
    std::mutex mu;
    std::deque<int> queue;
    std::size_t most = 0;
    std::atomic<bool> kicked{false};
    std::atomic<int> done{0};
    std::atomic<int> refusedWaits{0};
    void push(int who) {
      std::lock_guard lock(mu);
      queue.push_back(who);
      most = std::max(most, queue.size());
    }
  };
  auto sh = std::make_shared<Shared>();
  sh->b.SetKick([s = sh.get()] { s->kicked = true; });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kThreads; ++p) {
    publishers.emplace_back([sh, p] {
      for (int k = 0; k < kPerPublisher; ++k) {
        if (sh->b.WaitForRoom(kit::Background()) != Wait::kTaken) {
          sh->refusedWaits.fetch_add(1);
          break;
        }
        sh->push(p);
      }
      sh->done.fetch_add(1);
    });
  }
  for (int p = kThreads; p < kThreads + kSuspended; ++p) {
    publishers.emplace_back([sh, p] {
      std::binary_semaphore resumed{0};
      AwaitNode n;
      n.arg = &resumed;
      n.resume = [](void* a) { static_cast<std::binary_semaphore*>(a)->release(); };
      for (int k = 0; k < kPerPublisher; ++k) {
        Wait got = sh->b.PollRoom(&n);
        if (got == Wait::kWaiting) {
          // Woken by the loop's firing or by the close.
          resumed.acquire();
          got = static_cast<Wait>(n.outcome);
        }
        if (got != Wait::kTaken) {
          sh->refusedWaits.fetch_add(1);
          break;
        }
        sh->push(p);
      }
      sh->done.fetch_add(1);
    });
  }
  std::vector<int> delivered(kThreads + kSuspended, 0);
  auto sweep = [&] {
    std::deque<int> taken;
    {
      std::lock_guard lock(sh->mu);
      taken.swap(sh->queue);
    }
    for (int who : taken) {
      ++delivered[static_cast<std::size_t>(who)];
      sh->b.Give(1, true);
    }
    return !taken.empty();
  };
  int64_t total = 0;
  const bool finished = finishesWhileProgressing(
      [&] { return total; },
      [&] {
        bool any = sweep();
        sh->kicked = false;
        if (sh->b.AnyHeld()) {
          sh->b.Promote();
          any = sweep() || any;
          sh->b.FireHeld(false);
        }
        total = std::accumulate(delivered.begin(), delivered.end(), int64_t{0});
        return sh->done.load() == kThreads + kSuspended && !any;
      });
  if (!finished) sh->b.Close();  // releases every waiter
  for (auto& t : publishers) t.join();
  sweep();
  EXPECT_TRUE(finished) << "a waiter was never woken";
  EXPECT_EQ(sh->refusedWaits.load(), 0);
  EXPECT_LE(sh->most, static_cast<std::size_t>(kLimit));
  for (int p = 0; p < kThreads + kSuspended; ++p) {
    EXPECT_EQ(delivered[static_cast<std::size_t>(p)], kPerPublisher) << "publisher " << p;
  }
  EXPECT_EQ(takeAll(sh->b), kLimit) << "every place came back";
}

}  // namespace
