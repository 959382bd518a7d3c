// Cancellation contexts: cancel, deadlines, propagation, AfterDone, stop
// tokens.
#include "tavrin/kit/context.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

// Every observable sign that `ctx` has ended, checked together.
bool Ended(const kit::Context& ctx) {
  bool closed = false;
  (void)ctx.Done().TryRecv(&closed);
  return closed && ctx.Token().stop_requested() && ctx.Err();
}

bool Running(const kit::Context& ctx) {
  bool closed = true;
  (void)ctx.Done().TryRecv(&closed);
  return !closed && !ctx.Token().stop_requested() && !ctx.Err();
}

TEST(KitContext, CancelReachesDescendantsOnlyWithTheParentsReason) {
  auto [root, cancelRoot] = kit::WithCancel(kit::Background());
  auto [child, cancelChild] = kit::WithTimeout(root, 1h);
  auto [grandchild, cancelGrandchild] = kit::WithCancel(child);
  auto [sibling, cancelSibling] = kit::WithCancel(root);
  for (const auto* c : {&root, &child, &grandchild, &sibling}) EXPECT_TRUE(Running(*c));

  cancelChild();  // ends child and grandchild, synchronously
  EXPECT_TRUE(Ended(child));
  EXPECT_TRUE(Ended(grandchild));
  EXPECT_EQ(child.Err(), kit::ErrCanceled);
  EXPECT_EQ(grandchild.Err(), kit::ErrCanceled);
  EXPECT_TRUE(Running(root));
  EXPECT_TRUE(Running(sibling));

  cancelRoot();
  EXPECT_TRUE(Ended(root));
  EXPECT_TRUE(Ended(sibling));
  EXPECT_EQ(sibling.Err(), kit::ErrCanceled);
  EXPECT_TRUE(Running(kit::Background()));
  EXPECT_FALSE(kit::Background().Token().stop_possible());
  EXPECT_FALSE(kit::Background().Deadline());

  // A child of an ended context is born ended, whatever its own deadline.
  auto [late, cancelLate] = kit::WithCancel(root);
  auto [lateDeadline, cancelLateDeadline] = kit::WithTimeout(root, 1h);
  EXPECT_TRUE(Ended(late));
  EXPECT_TRUE(Ended(lateDeadline));
  EXPECT_EQ(lateDeadline.Err(), kit::ErrCanceled);
  cancelGrandchild();
  cancelSibling();
  cancelLate();
  cancelLateDeadline();
  EXPECT_EQ(grandchild.Err(), kit::ErrCanceled);
}

TEST(KitContext, DeadlineEndsTheContextAndItsDescendants) {
  const auto start = kit::Clock::now();
  auto [root, cancelRoot] = kit::WithTimeout(kit::Background(), 50ms);
  auto [child, cancelChild] = kit::WithCancel(root);
  auto [grandchild, cancelGrandchild] = kit::WithTimeout(child, 1h);
  auto [laterChild, cancelLaterChild] = kit::WithDeadline(root, *root.Deadline() + 1h);
  ASSERT_TRUE(root.Deadline());
  EXPECT_GE(*root.Deadline(), start + 50ms);
  EXPECT_EQ(laterChild.Deadline(), root.Deadline());  // the earlier deadline wins
  EXPECT_EQ(child.Deadline(), root.Deadline());       // inherited through a cancel child
  EXPECT_EQ(grandchild.Deadline(), root.Deadline());
  std::atomic<int> afterDone{0};
  auto reg = grandchild.AfterDone([&] { ++afterDone; });

  // The root's timer ends the descendants one after another, on its own
  // thread: wait for each rather than for the last one created.
  for (const auto* c : {&root, &child, &grandchild, &laterChild}) {
    ASSERT_TRUE(Eventually([&] { return Ended(*c); }));
    EXPECT_EQ(c->Err(), kit::ErrDeadlineExceeded);
  }
  EXPECT_GE(kit::Clock::now(), *root.Deadline());
  // Callbacks and the closing of Done run in no promised order.
  EXPECT_TRUE(Eventually([&] { return afterDone.load() == 1; }));
  cancelRoot();  // too late: the first reason stays
  EXPECT_EQ(root.Err(), kit::ErrDeadlineExceeded);
  EXPECT_EQ(grandchild.Err(), kit::ErrDeadlineExceeded);
  EXPECT_EQ(afterDone.load(), 1);

  // A child's own, earlier deadline ends it alone.
  auto [parent, cancelParent] = kit::WithCancel(kit::Background());
  auto [quick, cancelQuick] = kit::WithTimeout(parent, 20ms);
  ASSERT_TRUE(Eventually([&] { return Ended(quick); }));
  EXPECT_EQ(quick.Err(), kit::ErrDeadlineExceeded);
  EXPECT_TRUE(Running(parent));
  cancelParent();
  EXPECT_EQ(quick.Err(), kit::ErrDeadlineExceeded);

  // Cancelling first wins over a deadline still to come.
  auto [slow, cancelSlow] = kit::WithTimeout(kit::Background(), 1h);
  cancelSlow();
  EXPECT_TRUE(Ended(slow));
  EXPECT_EQ(slow.Err(), kit::ErrCanceled);
  cancelChild();
  cancelGrandchild();
  cancelLaterChild();
  cancelQuick();
}

TEST(KitContext, DeadlineAlreadyPassedEndsAtOnce) {
  // Many rounds: the deadline timer, if one is started, races with the
  // context's construction.
  for (int i = 0; i < 200; ++i) {
    auto [past, cancelPast] = kit::WithDeadline(kit::Background(), kit::Clock::now() - 1s);
    ASSERT_TRUE(Ended(past)) << "round " << i;
    EXPECT_EQ(past.Err(), kit::ErrDeadlineExceeded);
    auto [zero, cancelZero] = kit::WithTimeout(kit::Background(), 0s);
    ASSERT_TRUE(Ended(zero)) << "round " << i;
    EXPECT_EQ(zero.Err(), kit::ErrDeadlineExceeded);
    // Barely in the future: ends by itself very soon.
    auto [tiny, cancelTiny] = kit::WithTimeout(kit::Background(), 1us);
    ASSERT_TRUE(Eventually([&] { return Ended(tiny); }));
    EXPECT_EQ(tiny.Err(), kit::ErrDeadlineExceeded);
    cancelPast();
    cancelZero();
    cancelTiny();
  }
}

TEST(KitContext, CancelFromManyThreadsEndsOnceWithOneCallbackRun) {
  constexpr int kThreads = 8;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [child, cancelChild] = kit::WithCancel(ctx);
  std::atomic<int> ran{0}, childRan{0};
  auto reg = ctx.AfterDone([&] { ++ran; });
  auto childReg = child.AfterDone([&] { ++childRan; });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, cancel = cancel] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 100; ++i) cancel();
      EXPECT_EQ(ctx.Err(), kit::ErrCanceled);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(childRan.load(), 1);
  EXPECT_TRUE(Ended(ctx));
  EXPECT_TRUE(Ended(child));
  EXPECT_EQ(child.Err(), kit::ErrCanceled);
  cancelChild();
}

TEST(KitContext, AfterDoneRunsOnceAndNeverOnceWithdrawn) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  int kept = 0, dropped = 0, reset = 0;
  std::thread::id keptOn;
  auto regKept = ctx.AfterDone([&] {
    ++kept;
    keptOn = std::this_thread::get_id();
  });
  {
    auto regDropped = ctx.AfterDone([&] { ++dropped; });
  }
  auto regReset = ctx.AfterDone([&] { ++reset; });
  regReset.Reset();
  EXPECT_EQ(kept, 0);

  std::thread::id canceller;
  std::thread([&, cancel = cancel] {
    canceller = std::this_thread::get_id();
    cancel();
  }).join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(keptOn, canceller);  // on the thread that ended the context
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reset, 0);
  cancel();
  EXPECT_EQ(kept, 1);

  // Already ended: runs at once, here.
  int late = 0;
  std::thread::id lateOn;
  auto regLate = ctx.AfterDone([&] {
    ++late;
    lateOn = std::this_thread::get_id();
  });
  EXPECT_EQ(late, 1);
  EXPECT_EQ(lateOn, std::this_thread::get_id());

  // Withdrawing while the callback runs on another thread waits for it.
  auto [ctx2, cancel2] = kit::WithCancel(kit::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg2 = std::make_unique<kit::Registration>(ctx2.AfterDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread ender([cancel2 = cancel2] { cancel2(); });
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));  // `ender` runs: no ASSERT
  reg2.reset();
  EXPECT_TRUE(finished.load()) << "Registration destroyed while its callback still ran";
  ender.join();
}

TEST(KitContext, DoneWakesASelect) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto work = kit::Channel<int>::Make(0);
  auto result = kit::Channel<std::size_t>::Make(1);
  kit::Go([=, done = ctx.Done()] {
    (void)result.Send(kit::Select(kit::OnRecv(work), kit::OnRecv(done)));
  });
  ASSERT_TRUE(Eventually([&] { return work.TrySend(1); }));  // the select is blocked
  EXPECT_EQ(RecvWithin(result), 0u);
  kit::Go([=, done = ctx.Done()] {
    (void)result.Send(kit::Select(kit::OnRecv(work), kit::OnRecv(done)));
  });
  cancel();
  EXPECT_EQ(RecvWithin(result), 1u);
  for (int i = 0; i < 20; ++i) {  // and stays ready
    EXPECT_EQ(kit::Select(kit::OnRecv(work), kit::OnRecv(ctx.Done())), 1u);
  }
}

// A context ends the way it was made to, whoever still holds it: here every
// Context and CancelFunc is dropped at once and only a Registration, or only
// the Done() channel, or only the Token(), is kept. `end` ends it (nothing
// for a deadline); `make` returns the context, whose handles the caller drops.
struct DroppedWay {
  const char* name;
  std::function<kit::Context(std::function<void()>& end)> make;
  bool observersKeepIt;  // Done() or Token() alone suffice (not via a stop source)
};

std::vector<DroppedWay> DroppedWays() {
  return {
      {"deadline",
       [](std::function<void()>&) { return kit::WithTimeout(kit::Background(), 20ms).first; },
       true},
      {"parent cancelled",
       [](std::function<void()>& end) {
         auto [parent, cancel] = kit::WithCancel(kit::Background());
         end = cancel;  // the parent's Context handle is dropped too
         return kit::WithCancel(parent).first;
       },
       true},
      {"grandparent cancelled, through a dropped middle",
       [](std::function<void()>& end) {
         auto [root, cancel] = kit::WithCancel(kit::Background());
         end = cancel;
         return kit::WithTimeout(kit::WithCancel(root).first, 1h).first;
       },
       true},
      {"dropped parent's deadline",
       [](std::function<void()>&) {
         return kit::WithCancel(kit::WithTimeout(kit::Background(), 20ms).first).first;
       },
       true},
      {"stop token",
       [](std::function<void()>& end) {
         auto src = std::make_shared<std::stop_source>();
         end = [src] { src->request_stop(); };
         return kit::FromStopToken(src->get_token());
       },
       false},
      {"dropped stop-token parent",
       [](std::function<void()>& end) {
         auto src = std::make_shared<std::stop_source>();
         end = [src] { src->request_stop(); };
         return kit::WithCancel(kit::FromStopToken(src->get_token())).first;
       },
       false},
  };
}

TEST(KitContext, EndsWhoeverStillHoldsIt) {
  for (const DroppedWay& way : DroppedWays()) {
    SCOPED_TRACE(way.name);
    // Held through an AfterDone registration only.
    {
      std::function<void()> end = [] {};
      auto ran = std::make_shared<std::atomic<int>>(0);
      kit::Registration reg;
      {
        kit::Context ctx = way.make(end);
        reg = ctx.AfterDone([ran] { ++*ran; });
      }
      end();
      ASSERT_TRUE(Eventually([&] { return ran->load() == 1; })) << "never ended";
      end();  // a second stop or cancel does not run it again
      EXPECT_EQ(ran->load(), 1);
    }
    // Held through Done() and Token() only, for the ways that allow it.
    if (way.observersKeepIt) {
      std::function<void()> end = [] {};
      kit::Channel<kit::Empty> done;
      std::stop_token token;
      {
        kit::Context ctx = way.make(end);
        done = ctx.Done();
        token = ctx.Token();
      }
      end();
      EXPECT_TRUE(tavrin::tests::ClosedWithin(done)) << "Done() never closed";
      EXPECT_TRUE(Eventually([&] { return token.stop_requested(); }));
    }
  }
}

// Children made, cancelled and dropped on several threads while the parent
// reaches its deadline: each is owned by the parent's list until it ends, so
// every one ends, whether it was made before the parent ended (then by the
// deadline or by its own cancel) or after (then at once).
TEST(KitContext, ChildrenComeAndGoWhileTheParentEnds) {
  constexpr int kThreads = 4;
  constexpr int kChildren = 300;
  for (int round = 0; round < 3; ++round) {
    auto [parent, cancelParent] = kit::WithTimeout(kit::Background(), 2ms);
    std::vector<std::vector<kit::Channel<kit::Empty>>> done(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, parent = parent] {
        for (int i = 0; i < kChildren; ++i) {
          const bool parentEnded = static_cast<bool>(parent.Err());
          auto [child, cancel] = i % 2 ? kit::WithCancel(parent) : kit::WithTimeout(parent, 1h);
          if (parentEnded) {
            EXPECT_TRUE(Ended(child)) << "a child of an ended parent runs";
          }
          done[t].push_back(child.Done());
          if (i % 3 == 0) cancel();
        }  // every handle of every child is dropped here
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(Eventually([&] { return Ended(parent); }));
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kChildren; ++i) {
        ASSERT_TRUE(tavrin::tests::ClosedWithin(done[t][i]))
            << "round " << round << ": child " << i << " of thread " << t << " never ended";
      }
    }
    cancelParent();
  }
}

TEST(KitContext, StopTokensBothWays) {
  // Token(): stopped when the context ends; its callbacks run then.
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  std::stop_token tok = ctx.Token();
  EXPECT_TRUE(tok.stop_possible());
  int stopped = 0;
  std::stop_callback cb(tok, [&] { ++stopped; });
  EXPECT_EQ(stopped, 0);
  cancel();
  EXPECT_TRUE(tok.stop_requested());
  EXPECT_EQ(stopped, 1);

  // FromStopToken: ends when the source stops, taking its children along.
  std::stop_source src;
  auto bound = kit::FromStopToken(src.get_token());
  auto [child, cancelChild] = kit::WithCancel(bound);
  EXPECT_TRUE(Running(bound));
  EXPECT_TRUE(Running(child));
  src.request_stop();
  EXPECT_TRUE(Ended(bound));
  EXPECT_TRUE(Ended(child));
  EXPECT_EQ(bound.Err(), kit::ErrCanceled);
  EXPECT_EQ(child.Err(), kit::ErrCanceled);
  cancelChild();

  std::stop_source already;
  already.request_stop();
  EXPECT_TRUE(Ended(kit::FromStopToken(already.get_token())));
  auto never = kit::FromStopToken(std::stop_token());
  EXPECT_TRUE(Running(never));
  EXPECT_FALSE(never.Token().stop_possible());

  // Either side may go first.
  {
    std::stop_source s;
    { auto gone = kit::FromStopToken(s.get_token()); }
    s.request_stop();  // the context is gone: nothing to reach
  }
  std::optional<kit::Context> outlives;
  {
    std::stop_source s;
    outlives = kit::FromStopToken(s.get_token());
  }
  EXPECT_TRUE(Running(*outlives));
}

}  // namespace
