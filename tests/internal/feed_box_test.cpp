// FeedBox: every message put reaches the consumer once and in order, then
// "ended" (a consuming thread, and an awaiting consumer fired by the box,
// each against a concurrent subscriber); Put waits while the box is full and
// Stop releases it; the hand-over to a waiting consumer keeps a second
// message in flight; what Poll reports in each state; Claim admits one
// awaiting consumer; a waiter is fired once, outside the lock, by a Put, the
// drain, Stop or its cancellation, and a forgotten one never; a posted
// firing keeps the box alive.
#include "tavrin/internal/feed_box.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/coroutine.hpp"
#include "tests/patience.hpp"

#include "tavrin/internal/await.hpp"

namespace {

using tavrin::internal::AwaitNode;
using tavrin::tests::Eventually;
using tavrin::tests::FinishesWithin;
using tavrin::tests::Loop;
using Box = tavrin::internal::FeedBox<int64_t>;

// A node that counts its firings and may run something when fired.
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
};

TEST(FeedBox, AThreadGetsEveryMessageInOrderThenEnded) {
  constexpr int64_t kMessages = 20000;
  struct Seen {
    int64_t next = 0;
    bool inOrder = true;
    bool endedTwice = false;
  };
  auto box = std::make_shared<Box>();
  auto seen = std::make_shared<Seen>();
  std::thread subscriber([box] {
    for (int64_t k = 0; k < kMessages; ++k) {
      if (!box->Put(int64_t{k})) return;
    }
    box->OnDrained();
  });
  const bool finished = FinishesWithin([box, seen] {
    while (std::optional<int64_t> m = box->Take()) {
      if (*m != seen->next) seen->inOrder = false;
      ++seen->next;
    }
    seen->endedTwice = !box->Take();
  });
  if (!finished) box->Stop();  // releases the subscriber, and the consumer
  subscriber.join();
  ASSERT_TRUE(finished) << "the consumer never saw the end";
  EXPECT_TRUE(seen->inOrder);
  EXPECT_EQ(seen->next, kMessages);
  EXPECT_TRUE(seen->endedTwice) << "ended stays ended";
}

TEST(FeedBox, AnAwaitingConsumerGetsEveryMessageInOrderThenEnded) {
  // The consumer does what a Feed's awaiter does: Poll queues its node, a
  // firing lets it take (or find the end).
  constexpr int64_t kMessages = 20000;
  auto box = std::make_shared<Box>();
  std::thread subscriber([box] {
    for (int64_t k = 0; k < kMessages; ++k) {
      if (!box->Put(int64_t{k})) return;
    }
    box->OnDrained();
  });
  std::binary_semaphore firedSem{0};
  AwaitNode n;
  n.arg = &firedSem;
  n.resume = [](void* a) { static_cast<std::binary_semaphore*>(a)->release(); };
  int64_t next = 0;
  bool inOrder = true;
  bool ended = false;
  while (!ended) {
    n.outcome = 0;
    Box::Outcome o = box->Poll(&n, true);
    if (o == Box::kWaiting) {
      if (!firedSem.try_acquire_for(tavrin::tests::kPatience)) break;
      o = static_cast<Box::Outcome>(n.outcome);
    }
    if (o == Box::kEnded) {
      ended = true;
      continue;
    }
    std::optional<int64_t> m = box->TakeNow();
    if (o != Box::kValue || !m) {
      ADD_FAILURE() << "fired with " << int{o} << ", taking " << m.has_value();
      break;
    }
    if (*m != next) inOrder = false;
    ++next;
  }
  if (!ended) box->Stop();  // releases the subscriber
  subscriber.join();
  EXPECT_TRUE(ended) << "the consumer was never told of the end";
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, kMessages);
}

TEST(FeedBox, PutWaitsWhileFullUntilATake) {
  auto box = std::make_shared<Box>();
  ASSERT_TRUE(box->Put(1)) << "an empty box takes one at once";
  auto second = std::make_shared<std::atomic<int>>(0);  // 1: returned true, 2: false
  std::thread subscriber([box, second] { *second = box->Put(2) ? 1 : 2; });
  // If Put did not wait for the room, it would have returned by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second->load(), 0) << "Put did not wait while the box was full";
  EXPECT_EQ(box->Take(), std::optional<int64_t>(1));
  EXPECT_TRUE(Eventually([&] { return second->load() != 0; })) << "Take did not release the Put";
  subscriber.join();
  EXPECT_EQ(second->load(), 1);
  EXPECT_EQ(box->Take(), std::optional<int64_t>(2));
}

TEST(FeedBox, StopReleasesAWaitingPutAndRefusesTheRest) {
  auto box = std::make_shared<Box>();
  auto held = std::make_shared<int>(0);
  auto token = std::make_shared<tavrin::internal::FeedBox<std::shared_ptr<int>>>();
  ASSERT_TRUE(token->Put(std::shared_ptr<int>(held)));
  EXPECT_EQ(held.use_count(), 2);
  token->Stop();
  EXPECT_EQ(held.use_count(), 1) << "Stop drops what the box holds";

  ASSERT_TRUE(box->Put(1));
  auto second = std::make_shared<std::atomic<int>>(0);
  std::thread subscriber([box, second] { *second = box->Put(2) ? 1 : 2; });
  box->Stop();
  EXPECT_TRUE(Eventually([&] { return second->load() != 0; })) << "Stop left a Put waiting";
  subscriber.join();
  EXPECT_EQ(second->load(), 2) << "a Put released by Stop ends the subscription";
  EXPECT_FALSE(box->Put(3)) << "after Stop every Put returns false";
  EXPECT_TRUE(box->Stopped());
  EXPECT_FALSE(box->Take()) << "a stopped box holds nothing";
  box->Stop();  // idempotent
  EXPECT_TRUE(box->Stopped());
}

TEST(FeedBox, OnDrainedEndsTheIterationAfterWhatIsThere) {
  auto box = std::make_shared<Box>();
  ASSERT_TRUE(box->Put(1));
  box->OnDrained();
  EXPECT_EQ(box->Take(), std::optional<int64_t>(1)) << "the drain comes after the last message";
  EXPECT_FALSE(box->Take());

  // A thread waiting in Take is woken by the drain.
  auto idle = std::make_shared<Box>();
  auto got = std::make_shared<std::atomic<int>>(0);  // 1: ended, 2: a message
  std::thread consumer([idle, got] { *got = idle->Take() ? 2 : 1; });
  idle->OnDrained();
  EXPECT_TRUE(Eventually([&] { return got->load() != 0; })) << "the drain did not wake Take";
  consumer.join();
  EXPECT_EQ(got->load(), 1);
}

TEST(FeedBox, AMessagePutWhileTheConsumerWaitsLeavesRoomForTheNext) {
  auto box = std::make_shared<Box>();
  Waiter w;
  ASSERT_EQ(box->Poll(&w.node, true), Box::kWaiting);
  ASSERT_TRUE(box->Put(1));
  EXPECT_EQ(w.fired.load(), 1);
  EXPECT_EQ(w.node.outcome, Box::kValue);
  // The first went to the waiter's own place: this one is buffered without
  // waiting (were it to wait, nothing here would take, and the task would
  // never finish).
  EXPECT_TRUE(FinishesWithin([box] { EXPECT_TRUE(box->Put(2)); })) << "Put waited with room";
  EXPECT_EQ(box->TakeNow(), std::optional<int64_t>(1)) << "the one handed over came first";
  EXPECT_EQ(box->TakeNow(), std::optional<int64_t>(2));
  EXPECT_EQ(box->TakeNow(), std::nullopt);
}

TEST(FeedBox, PollTellsWhatAWaitWouldEndWith) {
  struct Case {
    const char* name;
    void (*setup)(Box&);
    bool cancelled;
    Box::Outcome expect;
  };
  const Case cases[] = {
      {"empty", [](Box&) {}, false, Box::kWaiting},
      {"holding one", [](Box& b) { (void)b.Put(1); }, false, Box::kValue},
      {"holding one, drained",
       [](Box& b) {
         (void)b.Put(1);
         b.OnDrained();
       },
       false, Box::kValue},
      {"drained", [](Box& b) { b.OnDrained(); }, false, Box::kEnded},
      {"stopped", [](Box& b) { b.Stop(); }, false, Box::kEnded},
      {"holding one, stopped",
       [](Box& b) {
         (void)b.Put(1);
         b.Stop();
       },
       false, Box::kEnded},
      {"cancelled, holding one", [](Box& b) { (void)b.Put(1); }, true, Box::kCancelled},
      {"cancelled, drained", [](Box& b) { b.OnDrained(); }, true, Box::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = std::make_shared<Box>();
    c.setup(*box);
    Waiter w;
    w.node.cancelled = c.cancelled;
    EXPECT_EQ(box->Poll(&w.node, false), c.expect);
    // Unqueued, the node is never fired, whatever comes next.
    box->OnDrained();
    EXPECT_EQ(w.fired.load(), 0);
  }
}

TEST(FeedBox, AWaiterIsFiredOnceOutsideTheLockByWhatEndsItsWait) {
  // The firing takes from the box (as an awaiter resuming inline does): were
  // it fired under the box's lock, it would deadlock.
  struct Case {
    const char* name;
    void (*end)(Box&, AwaitNode*);
    Box::Outcome outcome;
    std::optional<int64_t> taken;
  };
  const Case cases[] = {
      {"a put", [](Box& b, AwaitNode*) { (void)b.Put(5); }, Box::kValue, 5},
      {"the drain", [](Box& b, AwaitNode*) { b.OnDrained(); }, Box::kEnded, std::nullopt},
      {"a stop", [](Box& b, AwaitNode*) { b.Stop(); }, Box::kEnded, std::nullopt},
      {"its cancellation", [](Box& b, AwaitNode* n) { b.Cancel(n, Box::kCancelled); },
       Box::kCancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Shared {
      std::shared_ptr<Box> box = std::make_shared<Box>();
      Waiter w;
      std::optional<int64_t> taken;
    };
    auto sh = std::make_shared<Shared>();
    sh->w.onFire = [s = sh.get()] { s->taken = s->box->TakeNow(); };
    ASSERT_EQ(sh->box->Poll(&sh->w.node, true), Box::kWaiting);
    ASSERT_TRUE(FinishesWithin([sh, end = c.end] { end(*sh->box, &sh->w.node); }))
        << "fired under the lock";
    EXPECT_EQ(sh->w.fired.load(), 1);
    EXPECT_EQ(sh->w.node.outcome, c.outcome);
    EXPECT_EQ(sh->taken, c.taken);
    // Nothing fires it again.
    (void)sh->box->Put(6);
    sh->box->Cancel(&sh->w.node, Box::kCancelled);
    sh->box->OnDrained();
    sh->box->Stop();
    EXPECT_EQ(sh->w.fired.load(), 1);
  }
}

TEST(FeedBox, ACancelledWaitTakesNothingAndTheNextGetsTheMessage) {
  auto box = std::make_shared<Box>();
  Waiter first;
  ASSERT_EQ(box->Poll(&first.node, true), Box::kWaiting);
  box->Cancel(&first.node, Box::kCancelled);
  EXPECT_EQ(first.fired.load(), 1);
  ASSERT_TRUE(box->Put(7));
  EXPECT_EQ(first.fired.load(), 1) << "a cancelled wait is not fired again";
  Waiter next;
  EXPECT_EQ(box->Poll(&next.node, true), Box::kValue);
  EXPECT_EQ(box->TakeNow(), std::optional<int64_t>(7));
}

TEST(FeedBox, AForgottenWaiterIsNeverFired) {
  auto box = std::make_shared<Box>();
  Waiter w;
  ASSERT_EQ(box->Poll(&w.node, true), Box::kWaiting);
  box->Forget(&w.node);
  ASSERT_TRUE(box->Put(1));
  box->OnDrained();
  EXPECT_EQ(w.fired.load(), 0);
}

TEST(FeedBox, APostedFiringRunsOnItsExecutorUnlessForgottenAndKeepsTheBoxAlive) {
  Loop loop;
  const tavrin::Executor ex = loop.Exec();
  {
    auto box = std::make_shared<Box>();
    Waiter w(&ex);
    ASSERT_EQ(box->Poll(&w.node, true), Box::kWaiting);
    ASSERT_TRUE(box->Put(1));
    EXPECT_EQ(w.fired.load(), 0) << "a node with an executor is fired there, not inline";
    std::weak_ptr<Box> watch = box;
    box.reset();
    EXPECT_FALSE(watch.expired()) << "the post must keep the box alive";
    EXPECT_EQ(loop.RunReady(), 1u);
    EXPECT_EQ(w.fired.load(), 1);
    EXPECT_TRUE(watch.expired());
  }
  {
    auto box = std::make_shared<Box>();
    Waiter w(&ex);
    ASSERT_EQ(box->Poll(&w.node, true), Box::kWaiting);
    ASSERT_TRUE(box->Put(1));
    box->Forget(&w.node);  // the awaiter went before its post ran
    EXPECT_EQ(loop.RunReady(), 1u);
    EXPECT_EQ(w.fired.load(), 0) << "a forgotten node was fired by a post on its way";
    EXPECT_EQ(box->TakeNow(), std::optional<int64_t>(1)) << "its message stays";
  }
}

TEST(FeedBox, ClaimAdmitsOneConsumerAtATime) {
  auto box = std::make_shared<Box>();
  EXPECT_TRUE(box->Claim());
  EXPECT_FALSE(box->Claim()) << "a second consumer while the first holds it";
  box->Release();
  EXPECT_TRUE(box->Claim());

  // Claimed from several threads at once: one at a time gets in.
  box->Release();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t) {
    claimers.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        if (!box->Claim()) continue;
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
        box->Release();
      }
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_FALSE(overlapped.load());
}

TEST(FeedBox, AConsumerStoppingMidwayReleasesTheSubscriber) {
  for (int round = 0; round < 50; ++round) {
    auto box = std::make_shared<Box>();
    auto refused = std::make_shared<std::atomic<bool>>(false);
    std::thread subscriber([box, refused] {
      for (int64_t k = 0;; ++k) {
        if (!box->Put(int64_t{k})) break;
      }
      *refused = true;
    });
    for (int k = 0; k < round * 10; ++k) ASSERT_TRUE(box->Take());
    box->Stop();
    if (!Eventually([&] { return refused->load(); })) {
      subscriber.detach();  // owns what it touches
      FAIL() << "Stop left the subscriber waiting, round " << round;
    }
    subscriber.join();
  }
}

}  // namespace
