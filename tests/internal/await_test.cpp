// The awaitables' base and queue. AwaitQueue: waiting nodes taken first in
// first out; held ones fired only once promoted; Forget finds a node in
// whichever list it is; a firing runs inline without an executor, else on
// it, and not at all once forgotten, with the owner kept alive meanwhile.
// Awaitable: each way a wait can end (decided by ready, decided by poll,
// fired by the owner, stopped while it waits, stopped before it began), in
// a coroutine and through Then: the result, whether it suspended, on which
// thread it went on, and which of the awaiter's parts ran; ResumeOn; a
// coroutine destroyed while it waits, also with its resumption on its way;
// a stop racing the owner's firing resumes it once.
#include "tavrin/internal/await.hpp"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/coroutine.hpp"
#include "tests/patience.hpp"

#include "tavrin/executor.hpp"

namespace {

using tavrin::Executor;
using tavrin::internal::Awaitable;
using tavrin::internal::AwaitNode;
using tavrin::internal::AwaitQueue;
using tavrin::internal::WaitBox;
using tavrin::tests::Detached;
using tavrin::tests::Eventually;
using tavrin::tests::Held;
using tavrin::tests::Loop;

// A node that records its firings in order.
struct Recorded {
  AwaitNode node;
  std::vector<int>* log;
  int id;
  Recorded(std::vector<int>* l, int i, const Executor* ex = nullptr) : log(l), id(i) {
    node.arg = this;
    node.executor = ex;
    node.resume = [](void* a) {
      auto* r = static_cast<Recorded*>(a);
      r->log->push_back(r->id);
    };
  }
};

TEST(AwaitQueue, WaitersAreTakenFirstInFirstOutAndOnlyWhileTheyWait) {
  std::vector<int> log;
  Recorded a(&log, 1), b(&log, 2), c(&log, 3);
  AwaitQueue q;
  EXPECT_TRUE(q.Empty());
  q.Wait(&a.node);
  q.Wait(&b.node);
  q.Wait(&c.node);
  EXPECT_TRUE(q.Take(&b.node, 7)) << "a waiting node is taken from the middle";
  EXPECT_EQ(b.node.outcome, 7);
  EXPECT_FALSE(q.Take(&b.node, 8)) << "taken twice";
  EXPECT_EQ(b.node.outcome, 7);
  EXPECT_EQ(q.TakeFirst(5), &a.node);
  EXPECT_EQ(a.node.outcome, 5);
  EXPECT_EQ(q.TakeFirst(5), &c.node);
  EXPECT_EQ(q.TakeFirst(5), nullptr);
  EXPECT_TRUE(q.Empty());
  // Without an executor a node taken leaves every list.
  EXPECT_EQ(q.Forget(&a.node), AwaitQueue::Forgot::kNothing);
  EXPECT_TRUE(log.empty()) << "taking is not firing";
}

TEST(AwaitQueue, HeldNodesAreFiredOnlyOncePromotedAndInOrder) {
  std::vector<int> log;
  Recorded a(&log, 1), b(&log, 2), c(&log, 3);
  AwaitQueue q;
  q.Wait(&a.node);
  q.Wait(&b.node);
  EXPECT_EQ(q.Hold(4), &a.node);
  EXPECT_EQ(a.node.outcome, 4);
  EXPECT_TRUE(q.AnyHeld());
  EXPECT_EQ(q.TakeFiring(), nullptr) << "held, not yet due";
  q.Promote();
  q.Wait(&c.node);
  EXPECT_EQ(q.Hold(4), &b.node) << "held after the promote: due only at the next";
  EXPECT_EQ(q.TakeFiring(), &a.node);
  EXPECT_EQ(q.TakeFiring(), nullptr);
  EXPECT_TRUE(q.AnyHeld());
  q.Promote();
  EXPECT_EQ(q.TakeFiring(), &b.node);
  EXPECT_FALSE(q.AnyHeld());
  EXPECT_FALSE(q.Empty()) << "c still waits";
  EXPECT_EQ(q.Hold(4), &c.node);
  EXPECT_EQ(q.Hold(4), nullptr);
}

TEST(AwaitQueue, ForgetFindsANodeWhereverItIs) {
  using Forgot = AwaitQueue::Forgot;
  Loop loop;
  const Executor ex = loop.Exec();
  enum class At { kNever, kWaiting, kHeld, kDue, kPosted, kTakenInline };
  struct Case {
    At at;
    Forgot expect;
  };
  for (const Case c :
       {Case{At::kNever, Forgot::kNothing}, Case{At::kWaiting, Forgot::kWaiting},
        Case{At::kHeld, Forgot::kHeld}, Case{At::kDue, Forgot::kHeld},
        Case{At::kPosted, Forgot::kPosted}, Case{At::kTakenInline, Forgot::kNothing}}) {
    SCOPED_TRACE(static_cast<int>(c.at));
    std::vector<int> log;
    Recorded n(&log, 1, c.at == At::kPosted ? &ex : nullptr);
    Recorded other(&log, 2);
    AwaitQueue q;
    q.Wait(&other.node);  // a neighbour the forget must leave alone
    if (c.at != At::kNever) q.Wait(&n.node);
    if (c.at == At::kHeld || c.at == At::kDue) {
      q.Promote();
      ASSERT_TRUE(q.Take(&other.node, 1));
      ASSERT_EQ(q.Hold(1), &n.node);
      if (c.at == At::kDue) q.Promote();
    }
    if (c.at == At::kPosted || c.at == At::kTakenInline) {
      ASSERT_TRUE(q.Take(&n.node, 1));
    }
    EXPECT_EQ(q.Forget(&n.node), c.expect);
    EXPECT_EQ(q.Forget(&n.node), Forgot::kNothing) << "forgotten twice";
    EXPECT_EQ(n.node.in, nullptr);
    EXPECT_FALSE(q.AnyHeld());
    if (c.at != At::kHeld && c.at != At::kDue) {
      EXPECT_EQ(q.TakeFirst(1), &other.node) << "the neighbour was lost";
    }
    EXPECT_TRUE(q.Empty());
  }
}

TEST(AwaitQueue, WakeFiresInlineOrOnTheExecutorUnlessForgotten) {
  std::mutex mu;
  Loop loop;
  const Executor ex = loop.Exec();
  std::vector<int> log;
  {
    AwaitQueue q;
    Recorded n(&log, 1);
    q.Wait(&n.node);
    AwaitNode* w = q.TakeFirst(1);
    AwaitQueue::Wake(w, nullptr, mu, q);
    EXPECT_EQ(log, std::vector<int>{1}) << "without an executor: inline";
    EXPECT_EQ(loop.Posted(), 0u);
  }
  log.clear();
  for (const bool forget : {false, true}) {
    SCOPED_TRACE(forget);
    struct Owner {
      AwaitQueue q;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = owner;
    Recorded n(&log, 2, &ex);
    owner->q.Wait(&n.node);
    AwaitNode* w = owner->q.TakeFirst(1);
    AwaitQueue::Wake(w, owner, mu, owner->q);
    EXPECT_TRUE(log.empty()) << "with an executor: posted, never inline";
    if (forget) {
      std::lock_guard lock(mu);
      EXPECT_EQ(owner->q.Forget(&n.node), AwaitQueue::Forgot::kPosted);
    }
    owner.reset();
    EXPECT_FALSE(watch.expired()) << "the post keeps its owner alive";
    EXPECT_EQ(loop.RunReady(), 1u);
    EXPECT_EQ(log, forget ? std::vector<int>{} : std::vector<int>{2});
    EXPECT_TRUE(watch.expired());
    log.clear();
  }
}

// A cell: an owner whose waiters wait for a value. What the topics' owners
// (a Feed's box, a drain) do, reduced to a value that is set once.
class Cell final : public WaitBox {
 public:
  enum : uint8_t { kWaiting = 0, kValue, kCancelled };

  void Set(int v) {
    AwaitNode* w = nullptr;
    {
      std::lock_guard lock(mu_);
      value_ = v;
      w = waiters_.TakeFirst(kValue);
    }
    wake(w);
  }
  uint8_t Poll(AwaitNode* n) {
    std::lock_guard lock(mu_);
    if (n->cancelled) return kCancelled;
    if (value_) return kValue;
    waiters_.Wait(n);
    return kWaiting;
  }
  std::optional<int> Peek() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::optional<int> value_;
};

// Which parts of the awaiter ran, and how often.
struct Calls {
  std::atomic<int> ready{0}, poll{0}, cancel{0}, forget{0}, finish{0};
};

constexpr int kStopped = -1;

class CellAwaiter final : public Awaitable<CellAwaiter, int> {
  using Base = Awaitable<CellAwaiter, int>;
  friend Base;

 public:
  // `looks`: whether ready() decides at once when the cell has its value.
  CellAwaiter(std::shared_ptr<Cell> cell, std::stop_token st, std::shared_ptr<Calls> calls,
              bool looks)
      : Base(std::move(st)), cell_(std::move(cell)), calls_(std::move(calls)), looks_(looks) {}
  CellAwaiter(CellAwaiter&& o) noexcept
      : Base(std::move(o)), cell_(std::move(o.cell_)), calls_(o.calls_), looks_(o.looks_) {}
  ~CellAwaiter() { leave(); }

 private:
  bool ready() {
    ++calls_->ready;
    if (looks_) {
      if (std::optional<int> v = cell_->Peek()) return decide(*v);
    }
    return false;
  }
  uint8_t poll(AwaitNode* n) {
    ++calls_->poll;
    return cell_->Poll(n);
  }
  void cancel(AwaitNode* n) {
    ++calls_->cancel;
    cell_->Cancel(n, Cell::kCancelled);
  }
  void forget(AwaitNode* n) {
    ++calls_->forget;
    cell_->Forget(n);
  }
  int finish() {
    ++calls_->finish;
    if (node_.outcome == Cell::kCancelled) return kStopped;
    return *cell_->Peek();
  }

  std::shared_ptr<Cell> cell_;
  std::shared_ptr<Calls> calls_;
  bool looks_;
};

// What a waiting coroutine, or a continuation, saw.
struct Seen {
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  int value = 0;
  std::thread::id on;
};

Detached awaitIn(CellAwaiter a, std::shared_ptr<Seen> seen, const Executor* ex) {
  int v = 0;
  // (Not a ?: of two co_awaits: g++ 12 miscompiles that.)
  if (ex) {
    v = co_await std::move(a).ResumeOn(*ex);
  } else {
    v = co_await std::move(a);
  }
  seen->value = v;
  seen->on = std::this_thread::get_id();
  ++seen->runs;
  seen->done = true;
}

void thenIn(CellAwaiter a, std::shared_ptr<Seen> seen, const Executor* ex) {
  auto k = [seen](int v) {
    seen->value = v;
    seen->on = std::this_thread::get_id();
    ++seen->runs;
    seen->done = true;
  };
  if (ex) {
    std::move(a).ResumeOn(*ex).Then(k);
  } else {
    std::move(a).Then(k);
  }
}

TEST(Awaitable, EachWayAWaitEnds) {
  enum class Ends { kByReady, kByPoll, kFired, kStopped, kStoppedBefore };
  struct Case {
    const char* name;
    Ends ends;
    bool suspends;
    int result;
    int polls, cancels, finishes, forgets;
  };
  const Case cases[] = {
      {"decided by ready", Ends::kByReady, false, 5, 0, 0, 0, 0},
      {"decided by poll", Ends::kByPoll, false, 5, 1, 0, 1, 1},
      {"fired by the owner", Ends::kFired, true, 5, 1, 0, 1, 1},
      {"stopped while it waits", Ends::kStopped, true, kStopped, 1, 1, 1, 1},
      // The stop callback runs as it is registered, before poll: poll sees
      // the mark and the wait ends without suspending.
      {"stopped before it began", Ends::kStoppedBefore, false, kStopped, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool coroutine : {true, false}) {
      SCOPED_TRACE(coroutine ? "co_await" : "Then");
      auto cell = std::make_shared<Cell>();
      auto calls = std::make_shared<Calls>();
      auto seen = std::make_shared<Seen>();
      std::stop_source stop;
      if (c.ends == Ends::kByReady || c.ends == Ends::kByPoll) cell->Set(5);
      if (c.ends == Ends::kStoppedBefore) stop.request_stop();
      CellAwaiter a(cell, stop.get_token(), calls, c.ends == Ends::kByReady);
      if (coroutine) {
        awaitIn(std::move(a), seen, nullptr);
      } else {
        thenIn(std::move(a), seen, nullptr);
      }
      EXPECT_EQ(seen->done.load(), !c.suspends) << "suspended, or not, wrongly";
      std::thread::id ender = std::this_thread::get_id();
      if (c.suspends) {
        std::thread t([&] {
          ender = std::this_thread::get_id();
          if (c.ends == Ends::kFired) {
            cell->Set(5);
          } else {
            stop.request_stop();
          }
        });
        t.join();
      }
      ASSERT_TRUE(seen->done.load()) << "never resumed";
      EXPECT_EQ(seen->runs.load(), 1);
      EXPECT_EQ(seen->value, c.result);
      EXPECT_EQ(seen->on, ender) << "went on where the wait ended";
      EXPECT_EQ(calls->ready.load(), 1);
      EXPECT_EQ(calls->poll.load(), c.polls);
      EXPECT_EQ(calls->cancel.load(), c.cancels);
      EXPECT_EQ(calls->finish.load(), c.finishes);
      EXPECT_EQ(calls->forget.load(), c.forgets) << "forget runs once a wait has started";
      // A stop after the end changes nothing.
      stop.request_stop();
      EXPECT_EQ(seen->runs.load(), 1);
      EXPECT_EQ(calls->cancel.load(), c.cancels);
    }
  }
}

TEST(Awaitable, ResumeOnGoesOnOnTheExecutorOnlyAfterAWait) {
  for (const bool coroutine : {true, false}) {
    SCOPED_TRACE(coroutine ? "co_await" : "Then");
    for (const bool waits : {false, true}) {
      SCOPED_TRACE(waits ? "waits" : "ready at once");
      Loop loop;
      const Executor ex = loop.Exec();
      auto cell = std::make_shared<Cell>();
      auto calls = std::make_shared<Calls>();
      auto seen = std::make_shared<Seen>();
      if (!waits) cell->Set(3);
      CellAwaiter a(cell, {}, calls, true);
      if (coroutine) {
        awaitIn(std::move(a), seen, &ex);
      } else {
        thenIn(std::move(a), seen, &ex);
      }
      if (!waits) {
        EXPECT_TRUE(seen->done.load());
        EXPECT_EQ(loop.Posted(), 0u) << "a wait that completes at once never posts";
        EXPECT_EQ(seen->on, std::this_thread::get_id());
        continue;
      }
      std::thread([&] { cell->Set(3); }).join();
      EXPECT_FALSE(seen->done.load()) << "went on on the firing thread, not the executor";
      ASSERT_TRUE(loop.RunUntil([&] { return seen->done.load(); }));
      EXPECT_EQ(seen->on, std::this_thread::get_id()) << "the loop runs on this thread";
      EXPECT_EQ(seen->value, 3);
      EXPECT_EQ(seen->runs.load(), 1);
    }
  }
}

Held heldAwait(CellAwaiter a, std::shared_ptr<Seen> seen, const Executor* ex) {
  int v = 0;
  if (ex) {
    v = co_await std::move(a).ResumeOn(*ex);
  } else {
    v = co_await std::move(a);
  }
  seen->value = v;
  ++seen->runs;
}

TEST(Awaitable, ACoroutineDestroyedWhileItWaitsIsNeverResumed) {
  // Destroyed while it waits, or once its resumption is posted and before
  // the executor ran it: a resumption of the freed frame would be a
  // use-after-free (AddressSanitizer) or a run counted here.
  for (const bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "resumption posted" : "waiting");
    Loop loop;
    const Executor ex = loop.Exec();
    auto cell = std::make_shared<Cell>();
    auto calls = std::make_shared<Calls>();
    auto seen = std::make_shared<Seen>();
    std::stop_source stop;
    {
      Held h = heldAwait(CellAwaiter(cell, stop.get_token(), calls, true), seen, &ex);
      EXPECT_FALSE(h.Finished());
      if (posted) {
        cell->Set(1);
        EXPECT_EQ(loop.Posted(), 1u);
      }
    }
    EXPECT_EQ(calls->forget.load(), 1);
    cell->Set(2);
    stop.request_stop();
    EXPECT_EQ(calls->cancel.load(), 0) << "the stop callback outlived the awaiter";
    loop.RunReady();
    EXPECT_EQ(seen->runs.load(), 0);
  }
}

TEST(Awaitable, AStopRacingTheFiringResumesOnce) {
  constexpr int kRounds = 500;
  int stopped = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto cell = std::make_shared<Cell>();
    auto calls = std::make_shared<Calls>();
    auto seen = std::make_shared<Seen>();
    std::stop_source stop;
    thenIn(CellAwaiter(cell, stop.get_token(), calls, true), seen, nullptr);
    std::atomic<bool> go{false};
    std::thread setter([&] {
      while (!go.load()) std::this_thread::yield();
      cell->Set(9);
    });
    std::thread stopper([&] {
      while (!go.load()) std::this_thread::yield();
      stop.request_stop();
    });
    go = true;
    setter.join();
    stopper.join();
    ASSERT_TRUE(Eventually([&] { return seen->done.load(); })) << "round " << round;
    ASSERT_EQ(seen->runs.load(), 1) << "round " << round;
    ASSERT_TRUE(seen->value == 9 || seen->value == kStopped) << seen->value;
    if (seen->value == kStopped) ++stopped;
  }
  // Which one wins varies; each must be possible without a second firing.
  RecordProperty("stopped", stopped);
}

}  // namespace
