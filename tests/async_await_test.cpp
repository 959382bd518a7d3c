// The awaitables: a Feed's Next, PublishAsync and WhenDrained, awaited by
// coroutines that hold no thread, resumed inline or on an event loop; and
// a lane's subscriber run on an executor.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/coroutine.hpp"
#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::NewAsyncTopic;
using tavrin::tests::Detached;
using tavrin::tests::Eventually;
using tavrin::tests::Held;
using tavrin::tests::Loop;
using Topic = std::shared_ptr<tavrin::AsyncTopic<int64_t>>;
using Feed = tavrin::Sequence<int64_t>;

// What one consuming coroutine saw: the messages, then why it stopped.
struct Seen {
  std::vector<int64_t> values;
  kit::Error end;
  std::atomic<bool> done{false};
};

// Awaits `feed` until it ends; resumes on `ex` when given.
Detached Consume(Feed feed, Seen* seen, tavrin::Executor ex = nullptr, std::stop_token stop = {}) {
  for (;;) {
    // (Not a ?: of two co_awaits: g++ 12 miscompiles that.)
    tavrin::Received<int64_t> m;
    if (ex) {
      m = co_await feed.Next(stop).ResumeOn(ex);
    } else {
      m = co_await feed.Next(stop);
    }
    if (!m) {
      seen->end = m.Err();
      break;
    }
    seen->values.push_back(*m);
  }
  seen->done.store(true, std::memory_order_release);
}

struct Scope {
  std::pair<kit::Context, kit::CancelFunc> s = kit::WithCancel(kit::Background());
  const kit::Context& ctx = s.first;
  void Cancel() { s.second(); }
};

// A subscriber that holds the delivery task on its first message until
// `release` closes.
struct Gate {
  kit::Channel<kit::Empty> release = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<kit::Empty> entered = kit::Channel<kit::Empty>::Make(1);
  auto Subscriber() {
    return [release = release, entered = entered, first = true](int64_t) mutable {
      if (std::exchange(first, false)) {
        (void)entered.Send({});
        (void)release.Recv();
      }
      return true;
    };
  }
};

// A lane that names the consumer's own loop as its executor must not put
// the feed's waiting subscriber on that loop (it would wait for itself).
TEST(AwaitFeed, DeliversInOrderThenEndsWithTheTopicInlineOrOnALoopWithOrWithoutALane) {
  enum class Lane { kNone, kOnPool, kNamingTheLoop };
  for (bool onLoop : {false, true}) {
    for (Lane lane : {Lane::kNone, Lane::kOnPool, Lane::kNamingTheLoop}) {
      SCOPED_TRACE(::testing::Message() << "loop " << onLoop << " lane " << static_cast<int>(lane));
      Scope scope;
      Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
      Loop loop;
      Seen seen;
      Feed feed = lane == Lane::kNone     ? topic->Feed()
                  : lane == Lane::kOnPool ? topic->Feed(tavrin::WithLane())
                                          : topic->Feed(tavrin::WithLane().On(loop.Exec()));
      Consume(feed, &seen, onLoop ? loop.Exec() : nullptr);
      for (int64_t i = 0; i < 100; ++i) ASSERT_FALSE(topic->Publish(i));
      topic->Close();
      ASSERT_TRUE(loop.RunUntil([&] { return seen.done.load(std::memory_order_acquire); }));
      std::vector<int64_t> want(100);
      for (int64_t i = 0; i < 100; ++i) want[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(seen.values, want);
      EXPECT_TRUE(kit::Is(seen.end, tavrin::ErrTopicClosed)) << seen.end.message();
      EXPECT_EQ(loop.Posted() > 0, onLoop);  // resumed on the loop only when asked
    }
  }
}

TEST(AwaitFeed, TenThousandCoroutinesOnOneThreadEachGetEveryMessage) {
  constexpr int kFeeds = 10000;
  constexpr int64_t kMessages = 5;
  Scope scope;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
  Loop loop;
  std::vector<Seen> seen(kFeeds);
  for (Seen& s : seen) Consume(topic->Feed(), &s, loop.Exec());
  for (int64_t i = 1; i <= kMessages; ++i) ASSERT_FALSE(topic->Publish(i));
  topic->Close();
  ASSERT_TRUE(loop.RunUntil([&] {
    for (const Seen& s : seen) {
      if (!s.done.load(std::memory_order_acquire)) return false;
    }
    return true;
  }));
  const std::vector<int64_t> want = {1, 2, 3, 4, 5};
  int wrong = 0;
  for (const Seen& s : seen) wrong += s.values != want || !kit::Is(s.end, tavrin::ErrTopicClosed);
  EXPECT_EQ(wrong, 0);
}

// A stop ends a wait with its cause and takes nothing: requested before the
// wait, or during it from another thread; a context's end wraps its error.
TEST(AwaitFeed, AStopEndsTheWaitAndLosesNoMessage) {
  enum class When { kBefore, kDuring, kContextDuring };
  for (When when : {When::kBefore, When::kDuring, When::kContextDuring}) {
    SCOPED_TRACE(static_cast<int>(when));
    Scope scope;
    Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
    Feed feed = topic->Feed();
    std::stop_source stop;
    Scope waitScope;
    if (when == When::kBefore) stop.request_stop();
    std::optional<tavrin::Received<int64_t>> got;
    std::atomic<bool> done{false};
    [](Feed f, std::stop_token st, const kit::Context* ctx, auto* got,
       std::atomic<bool>* done) -> Detached {
      if (ctx) {
        got->emplace(co_await f.Next(*ctx));
      } else {
        got->emplace(co_await f.Next(st));
      }
      done->store(true, std::memory_order_release);
    }(feed, stop.get_token(), when == When::kContextDuring ? &waitScope.ctx : nullptr, &got, &done);
    if (when == When::kDuring) {
      EXPECT_FALSE(done.load());
      std::thread([&] { stop.request_stop(); }).join();
    } else if (when == When::kContextDuring) {
      EXPECT_FALSE(done.load());
      std::thread([&] { waitScope.Cancel(); }).join();
    }
    ASSERT_TRUE(Eventually([&] { return done.load(std::memory_order_acquire); }));
    ASSERT_FALSE(*got);
    EXPECT_TRUE(kit::Is(got->Err(), kit::ErrCanceled)) << got->Err().message();
    // The feed goes on: the next message reaches the next Next.
    ASSERT_FALSE(topic->Publish(7));
    Seen seen;
    Consume(feed, &seen);
    topic->Close();
    ASSERT_TRUE(Eventually([&] { return seen.done.load(std::memory_order_acquire); }));
    EXPECT_EQ(seen.values, std::vector<int64_t>{7});
  }
}

TEST(AwaitFeed, ASecondAwaiterIsToldTheFeedIsBusyAndTheFirstGoesOn) {
  Scope scope;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
  Feed feed = topic->Feed();
  Seen first;
  Consume(feed, &first);
  Seen second;
  Consume(feed, &second);
  ASSERT_TRUE(second.done.load());
  EXPECT_TRUE(kit::Is(second.end, tavrin::ErrFeedBusy)) << second.end.message();
  EXPECT_TRUE(second.values.empty());
  // A thread cannot iterate it meanwhile either: its iteration ends at once.
  int iterated = 0;
  for (int64_t v : feed) iterated += static_cast<int>(v);
  EXPECT_EQ(iterated, 0);
  ASSERT_FALSE(topic->Publish(1));
  topic->Close();
  ASSERT_TRUE(Eventually([&] { return first.done.load(std::memory_order_acquire); }));
  EXPECT_EQ(first.values, std::vector<int64_t>{1});
}

// A coroutine destroyed while suspended is never resumed, also when its
// resumption was already posted to its loop; its feed stops.
TEST(AwaitFeed, ACoroutineDestroyedWhileSuspendedIsNeverResumed) {
  for (bool posted : {false, true}) {
    SCOPED_TRACE(posted ? "resumption posted" : "waiting");
    Scope scope;
    Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
    Loop loop;
    auto resumed = std::make_shared<std::atomic<int>>(0);
    Held held = [](Feed f, tavrin::Executor ex, std::shared_ptr<std::atomic<int>> r) -> Held {
      auto m = co_await f.Next().ResumeOn(ex);
      r->fetch_add(1);
      (void)m;
    }(topic->Feed(), loop.Exec(), resumed);
    if (posted) {
      ASSERT_FALSE(topic->Publish(1));
      ASSERT_TRUE(Eventually([&] { return loop.Posted() == 1; }));
    }
    held.Destroy();
    loop.RunReady();
    EXPECT_EQ(resumed->load(), 0);
    // The feed stopped with its frame: the topic drops the subscriber.
    ASSERT_FALSE(topic->Publish(2));
    ASSERT_FALSE(topic->Publish(3));
    ASSERT_TRUE(Eventually([&] { return topic->Stats().subscribers == 0; }));
  }
}

TEST(AwaitFeed, AfterTheTopicIsGoneTheBufferedMessageComesThenTheEnd) {
  std::optional<Feed> feed;
  {
    Topic topic = NewAsyncTopic<int64_t>(kit::Background());
    feed = topic->Feed();
    ASSERT_FALSE(topic->Publish(5));
    ASSERT_TRUE(Eventually([&] { return topic->Stats().delivered == 1; }));
  }  // the last user: the topic closes, drains and is freed
  Seen seen;
  Consume(*feed, &seen);
  ASSERT_TRUE(Eventually([&] { return seen.done.load(std::memory_order_acquire); }));
  EXPECT_EQ(seen.values, std::vector<int64_t>{5});
  EXPECT_TRUE(kit::Is(seen.end, tavrin::ErrTopicClosed));
}

TEST(AwaitFeed, ThenRunsAWaitWithoutACoroutine) {
  Scope scope;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
  Feed feed = topic->Feed();
  auto got = kit::Channel<int64_t>::Make(1);
  feed.Next().Then([got](tavrin::Received<int64_t> m) { (void)got.Send(m ? *m : -1); });
  ASSERT_FALSE(topic->Publish(9));
  EXPECT_EQ(tavrin::tests::RecvWithin(got), std::optional<int64_t>(9));
  topic->Close();
  feed.Next().Then([got](tavrin::Received<int64_t> m) { (void)got.Send(m ? *m : -1); });
  EXPECT_EQ(tavrin::tests::RecvWithin(got), std::optional<int64_t>(-1));
}

// PublishAsync at the limit: suspends without a thread, resumes in order
// as room comes; ends like PublishWait when the topic closes or the wait's
// context ends.
TEST(AwaitPublish, WaitsForRoomWithoutAThreadAndKeepsOrder) {
  Scope scope;
  Gate gate;
  std::vector<int64_t> got;
  auto delivered = kit::Channel<kit::Empty>::Make(0);
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx, tavrin::WithMaxPending(1),
                                       tavrin::WithOnClose([d = delivered] { (void)d.Close(); }));
  ASSERT_FALSE(topic->Subscribe(gate.Subscriber()));
  ASSERT_FALSE(topic->Subscribe([&got](int64_t v) {
    got.push_back(v);
    return true;
  }));
  ASSERT_FALSE(topic->Publish(0));  // in delivery, held by the gate
  ASSERT_TRUE(tavrin::tests::RecvWithin(gate.entered));
  ASSERT_FALSE(topic->Publish(1));  // pending: the topic is full
  std::atomic<int> accepted{0};
  std::vector<kit::Error> errors(3);
  for (int i = 0; i < 3; ++i) {
    [](Topic t, int64_t v, kit::Error* e, std::atomic<int>* n) -> Detached {
      *e = co_await t->PublishAsync(v);
      n->fetch_add(1);
    }(topic, 2 + i, &errors[static_cast<std::size_t>(i)], &accepted);
  }
  EXPECT_EQ(accepted.load(), 0);  // all three wait, on no thread
  (void)gate.release.Close();
  ASSERT_TRUE(Eventually([&] { return accepted.load() == 3; }));
  topic->Close();
  ASSERT_TRUE(tavrin::tests::ClosedWithin(delivered));
  for (const kit::Error& e : errors) {
    EXPECT_FALSE(e) << e.message();
  }
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// Each coroutine's publishes keep its order, although after a wait it hands
// off on another thread (the delivery task, or one of two loop threads)
// than before, while other threads keep the topic full.
TEST(AwaitPublish, ACoroutinesPublishesKeepTheirOrderAcrossThreads) {
  constexpr int kCoroutines = 400;
  constexpr int64_t kEach = 4;
  constexpr int kOthers = 3;
  for (bool onLoops : {false, true}) {
    SCOPED_TRACE(onLoops ? "resumed on two loop threads in turn" : "resumed inline");
    Scope scope;
    // Per coroutine, the sequence numbers in the order delivered.
    auto seen = std::make_shared<std::vector<std::vector<int64_t>>>(kCoroutines);
    auto closed = kit::Channel<kit::Empty>::Make(0);
    Topic topic = NewAsyncTopic<int64_t>(scope.ctx, tavrin::WithMaxPending(2),
                                         tavrin::WithOnClose([closed] { (void)closed.Close(); }));
    ASSERT_FALSE(topic->Subscribe([seen](int64_t v) {
      if (v >= 0) (*seen)[static_cast<std::size_t>(v / kEach)].push_back(v % kEach);
      return true;
    }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < kOthers; ++t) {
      others.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) (void)topic->PublishWait(scope.ctx, -1);
      });
    }
    Loop loops[2];
    std::atomic<unsigned> turn{0};
    tavrin::Executor twoThreads = [&](std::function<void()> f) {
      loops[turn.fetch_add(1) % 2].Post(std::move(f));
    };
    std::atomic<int> done{0};
    std::vector<std::thread> loopThreads;
    for (Loop& loop : loops) {
      loopThreads.emplace_back([&] {
        while (done.load(std::memory_order_acquire) < kCoroutines) {
          if (loop.RunReady() == 0) std::this_thread::yield();
        }
      });
    }
    for (int c = 0; c < kCoroutines; ++c) {
      [](Topic t, int64_t first, tavrin::Executor ex, std::atomic<int>* d) -> Detached {
        for (int64_t i = 0; i < kEach; ++i) {
          kit::Error e;
          if (ex) {
            e = co_await t->PublishAsync(first + i).ResumeOn(ex);
          } else {
            e = co_await t->PublishAsync(first + i);
          }
          if (e) break;
        }
        d->fetch_add(1, std::memory_order_release);
      }(topic, c * kEach, onLoops ? twoThreads : nullptr, &done);
    }
    ASSERT_TRUE(Eventually([&] { return done.load(std::memory_order_acquire) == kCoroutines; }));
    for (std::thread& th : loopThreads) th.join();
    stop.store(true);
    topic->Close();
    for (std::thread& th : others) th.join();
    ASSERT_TRUE(tavrin::tests::ClosedWithin(closed));
    const std::vector<int64_t> inOrder = {0, 1, 2, 3};
    int outOfOrder = 0;
    for (const std::vector<int64_t>& s : *seen) outOfOrder += s != inOrder;
    EXPECT_EQ(outOfOrder, 0);
  }
}

TEST(AwaitPublish, EndsAsPublishWaitWhenTheTopicClosesOrTheWaitIsCanceled) {
  enum class End { kTopicCloses, kContextEnds, kStopBefore, kLastUserGoes };
  for (End end : {End::kTopicCloses, End::kContextEnds, End::kStopBefore, End::kLastUserGoes}) {
    SCOPED_TRACE(static_cast<int>(end));
    Scope scope;
    Scope waitScope;
    Gate gate;
    Topic topic = NewAsyncTopic<int64_t>(scope.ctx, tavrin::WithMaxPending(1));
    ASSERT_FALSE(topic->Subscribe(gate.Subscriber()));
    ASSERT_FALSE(topic->Publish(0));
    ASSERT_TRUE(tavrin::tests::RecvWithin(gate.entered));
    ASSERT_FALSE(topic->Publish(1));
    if (end == End::kStopBefore) waitScope.Cancel();
    std::atomic<bool> done{false};
    kit::Error err;
    [](tavrin::AsyncTopic<int64_t>* t, const kit::Context* ctx, kit::Error* e,
       std::atomic<bool>* d) -> Detached {
      *e = co_await t->PublishAsync(*ctx, int64_t{2});
      d->store(true, std::memory_order_release);
    }(topic.get(), &waitScope.ctx, &err, &done);
    if (end != End::kStopBefore) {
      EXPECT_FALSE(done.load());
    }
    if (end == End::kTopicCloses) topic->Close();
    if (end == End::kContextEnds) waitScope.Cancel();
    if (end == End::kLastUserGoes) topic.reset();
    ASSERT_TRUE(Eventually([&] { return done.load(std::memory_order_acquire); }));
    if (end == End::kTopicCloses || end == End::kLastUserGoes) {
      EXPECT_TRUE(kit::Is(err, tavrin::ErrTopicClosed)) << err.message();
    } else {
      EXPECT_TRUE(kit::Is(err, kit::ErrCanceled)) << err.message();
    }
    (void)gate.release.Close();
  }
}

// A suspended publisher destroyed after a place was taken for it, its
// resumption posted to a loop that never ran it, gives the place back.
TEST(AwaitPublish, ADestroyedWaiterGivesBackThePlaceTakenForIt) {
  Scope scope;
  Gate gate;
  Loop loop;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx, tavrin::WithMaxPending(1));
  ASSERT_FALSE(topic->Subscribe(gate.Subscriber()));
  ASSERT_FALSE(topic->Publish(0));
  ASSERT_TRUE(tavrin::tests::RecvWithin(gate.entered));
  ASSERT_FALSE(topic->Publish(1));
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  Held held = [](Topic t, tavrin::Executor ex, std::shared_ptr<std::atomic<bool>> r) -> Held {
    (void)co_await t->PublishAsync(int64_t{2}).ResumeOn(ex);
    r->store(true);
  }(topic, loop.Exec(), resumed);
  (void)gate.release.Close();  // 1 is taken: room, taken for the waiter, posted
  ASSERT_TRUE(Eventually([&] { return loop.Posted() == 1; }));
  ASSERT_TRUE(Eventually([&] { return topic->Stats().pending == 0; }));
  EXPECT_TRUE(kit::Is(topic->Publish(3), tavrin::ErrTopicFull));  // the place is the waiter's
  held.Destroy();
  loop.RunReady();
  EXPECT_FALSE(resumed->load());
  EXPECT_FALSE(topic->Publish(4));  // given back
}

TEST(AwaitDrain, ResumesOnceDrainedOrWhenCanceled) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "canceled" : "drained");
    Scope scope;
    std::atomic<bool> closed{false};
    Topic topic = NewAsyncTopic<int64_t>(scope.ctx, tavrin::WithOnClose([&] { closed = true; }));
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::atomic<bool> closedFirst{false};
    kit::Error err;
    [](Topic t, std::stop_token st, kit::Error* e, std::atomic<bool>* c, std::atomic<bool>* first,
       std::atomic<bool>* d) -> Detached {
      *e = co_await t->WhenDrained(st);
      first->store(c->load());
      d->store(true, std::memory_order_release);
    }(topic, stop.get_token(), &err, &closed, &closedFirst, &done);
    EXPECT_FALSE(done.load());
    if (cancel) {
      stop.request_stop();  // resumes it here, at once
      ASSERT_TRUE(done.load());
      EXPECT_TRUE(kit::Is(err, kit::ErrCanceled)) << err.message();
      EXPECT_FALSE(closedFirst.load());
    }
    ASSERT_FALSE(topic->Publish(1));
    topic->Close();
    ASSERT_TRUE(Eventually([&] { return topic->Drained(); }));
    ASSERT_TRUE(Eventually([&] { return done.load(std::memory_order_acquire); }));
    if (!cancel) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(closedFirst.load());  // after onClose
    }
  }
}

// Stops racing deliveries, resumptions inline and on a loop thread, and the
// close: every consumer still gets every message exactly once, in order,
// then the end. A stopped wait is awaited again at once.
TEST(AwaitStress, StopsRacingDeliveriesLoseNothing) {
  constexpr int kConsumers = 16;
  constexpr int64_t kMessages = 2000;
  struct Consumer {
    std::mutex mu;
    std::stop_source stop;  // the current wait's; replaced under mu
    std::vector<int64_t> values;
    kit::Error end;
    std::atomic<int> stops{0};
    std::atomic<bool> done{false};
  };
  Scope scope;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
  std::vector<Consumer> consumers(kConsumers);
  std::atomic<bool> loopStop{false};
  Loop loop;
  std::thread loopThread([&] {
    while (!loopStop.load(std::memory_order_acquire)) {
      if (loop.RunReady() == 0) std::this_thread::yield();
    }
    loop.RunReady();
  });
  for (int i = 0; i < kConsumers; ++i) {
    [](Feed f, Consumer* c, tavrin::Executor ex) -> Detached {
      for (;;) {
        std::stop_token st;
        {
          std::lock_guard lock(c->mu);
          c->stop = std::stop_source();
          st = c->stop.get_token();
        }
        tavrin::Received<int64_t> m;
        if (ex) {
          m = co_await f.Next(st).ResumeOn(ex);
        } else {
          m = co_await f.Next(st);
        }
        if (m) {
          c->values.push_back(*m);
        } else if (kit::Is(m.Err(), kit::ErrCanceled)) {
          c->stops.fetch_add(1, std::memory_order_relaxed);
        } else {
          c->end = m.Err();
          break;
        }
      }
      c->done.store(true, std::memory_order_release);
    }(topic->Feed(), &consumers[static_cast<std::size_t>(i)], i % 2 ? loop.Exec() : nullptr);
  }
  std::atomic<bool> publishing{true};
  std::thread canceller([&] {
    for (unsigned n = 0; publishing.load(std::memory_order_acquire); ++n) {
      Consumer& c = consumers[n % kConsumers];
      std::stop_source s;
      {
        std::lock_guard lock(c.mu);
        s = c.stop;
      }
      s.request_stop();  // may resume the consumer here
      std::this_thread::yield();
    }
  });
  for (int64_t i = 0; i < kMessages; ++i) ASSERT_FALSE(topic->Publish(i));
  topic->Close();
  ASSERT_TRUE(Eventually([&] { return topic->Drained(); }));
  publishing.store(false, std::memory_order_release);
  canceller.join();
  bool allDone = Eventually([&] {
    for (Consumer& c : consumers) {
      if (!c.done.load(std::memory_order_acquire)) return false;
    }
    return true;
  });
  loopStop.store(true, std::memory_order_release);
  loopThread.join();
  ASSERT_TRUE(allDone);
  std::vector<int64_t> want(kMessages);
  for (int64_t i = 0; i < kMessages; ++i) want[static_cast<std::size_t>(i)] = i;
  int stops = 0;
  for (Consumer& c : consumers) {
    EXPECT_EQ(c.values, want);
    EXPECT_TRUE(kit::Is(c.end, tavrin::ErrTopicClosed)) << c.end.message();
    stops += c.stops.load();
  }
  RecordProperty("stops", stops);
}

// A lane on an executor: every call runs on the loop's thread, one at a
// time, in the topic's order.
TEST(LaneExecutor, CallsRunOnTheLoopInOrder) {
  Scope scope;
  Topic topic = NewAsyncTopic<int64_t>(scope.ctx);
  Loop loop;
  std::vector<int64_t> got;
  std::atomic<int> offLoop{0};
  const std::thread::id loopThread = std::this_thread::get_id();
  std::atomic<int64_t> count{0};
  ASSERT_FALSE(topic->Subscribe(
      [&](int64_t v) {
        if (std::this_thread::get_id() != loopThread) offLoop.fetch_add(1);
        got.push_back(v);
        count.fetch_add(1, std::memory_order_release);
        return true;
      },
      tavrin::WithLane().On(loop.Exec())));
  for (int64_t i = 0; i < 1000; ++i) ASSERT_FALSE(topic->Publish(i));
  ASSERT_TRUE(loop.RunUntil([&] { return count.load(std::memory_order_acquire) == 1000; }));
  EXPECT_EQ(offLoop.load(), 0);
  std::vector<int64_t> want(1000);
  for (int64_t i = 0; i < 1000; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, want);
  topic->Close();
  ASSERT_TRUE(loop.RunUntil([&] { return topic->Drained(); }));
}

}  // namespace
