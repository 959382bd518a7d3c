// Subscription handles: once Unsubscribe() has returned the callback is not
// running and never runs again; from inside the callback it takes effect when
// the call returns; moving, releasing, destroying, outliving the topic; and
// the onSubscribe counts.
#include "tavrin/subscription.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/waitgroup.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::Subscription;
using tavrin::tests::ClosedWithin;
using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

// Something a callback captures and its owner destroys right after
// Unsubscribe returns. A call that touches it afterwards is counted (and is
// a use after free that AddressSanitizer reports).
struct Canary {
  std::atomic<bool> alive{true};
  ~Canary() { alive.store(false); }
};

// An AsyncTopic with an onSubscribe channel, cancelled at the end of the test.
struct AsyncFixture {
  std::pair<kit::Context, kit::CancelFunc> ctx = kit::WithCancel(kit::Background());
  kit::Channel<int64_t> counts = kit::Channel<int64_t>::Make(64);
  kit::Channel<kit::Empty> closed = kit::Channel<kit::Empty>::Make(0);
  std::shared_ptr<tavrin::AsyncTopic<int64_t>> topic = tavrin::NewAsyncTopic<int64_t>(
      ctx.first, tavrin::WithOnSubscribe([c = counts](int64_t n) { (void)c.Send(n); }),
      tavrin::WithOnClose([c = closed] { (void)c.Close(); }));
  ~AsyncFixture() { ctx.second(); }
};

// Publishers stream while another thread unsubscribes: after Unsubscribe
// returns the callback is never entered again, so the owner may destroy what
// it captured at once.
TEST(AsyncSubscription, UnsubscribeFromAnotherThreadWhilePublishersStream) {
  for (int round = 0; round < 20; ++round) {
    AsyncFixture f;
    auto* canary = new Canary;
    auto late = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto [sub, err] = f.topic->Connect([canary, late, calls](int64_t) {
      if (!canary->alive.load()) late->fetch_add(1);
      calls->fetch_add(1);
      return true;
    });
    ASSERT_FALSE(err);
    ASSERT_EQ(RecvWithin(f.counts), 1);
    std::atomic<bool> stop{false};
    kit::WaitGroup wg;
    wg.Add(3);
    for (int p = 0; p < 3; ++p) {
      kit::Go([&] {
        for (int64_t m = 0; !stop.load() && m < 100000; ++m) (void)f.topic->Publish(m);
        wg.Done();
      });
    }
    ASSERT_TRUE(Eventually([&] { return calls->load() > 50; }));
    sub.Unsubscribe();
    delete canary;  // the promise: nothing touches it from now on
    const int atUnsubscribe = calls->load();
    EXPECT_FALSE(sub);
    kit::Sleep(std::chrono::milliseconds(2));  // let more messages through; not relied on
    stop.store(true);
    wg.Wait();
    f.ctx.second();
    ASSERT_TRUE(ClosedWithin(f.closed));
    EXPECT_EQ(late->load(), 0) << "the callback ran after Unsubscribe returned";
    EXPECT_EQ(calls->load(), atUnsubscribe);
  }
}

// From inside its own callback Unsubscribe returns at once and takes effect
// when the call returns; from inside another subscriber of the same topic
// (on the delivery task, the target not running) it takes effect at once.
TEST(AsyncSubscription, UnsubscribeFromInsideTheCallbackOrAnotherSubscriber) {
  AsyncFixture f;
  auto selfSeen = std::make_shared<std::vector<int64_t>>();   // delivery task only
  auto otherSeen = std::make_shared<std::vector<int64_t>>();  // delivery task only
  auto self = std::make_shared<Subscription>();
  auto other = std::make_shared<Subscription>();
  {
    auto [s, err] = f.topic->Connect([selfSeen, self](int64_t m) {
      selfSeen->push_back(m);
      if (m == 1) self->Unsubscribe();  // returns at once: it cannot wait for itself
      return true;
    });
    ASSERT_FALSE(err);
    *self = std::move(s);
  }
  {
    auto [s, err] = f.topic->Connect([otherSeen](int64_t m) {
      otherSeen->push_back(m);
      return true;
    });
    ASSERT_FALSE(err);
    *other = std::move(s);
  }
  // A plain subscriber that ends `other` when it sees 2.
  ASSERT_FALSE(f.topic->Subscribe([other](int64_t m) {
    if (m == 2) other->Unsubscribe();
    return true;
  }));
  for (int64_t n = 1; n <= 3; ++n) ASSERT_EQ(RecvWithin(f.counts), n);
  for (int64_t m = 0; m < 5; ++m) ASSERT_FALSE(f.topic->Publish(m));
  f.ctx.second();
  ASSERT_TRUE(ClosedWithin(f.closed));
  EXPECT_EQ(*selfSeen, (std::vector<int64_t>{0, 1}));
  // The plain subscriber is called before or after `other` for message 2,
  // depending on the list's order: `other` saw 0, 1 and maybe 2, never more.
  ASSERT_GE(otherSeen->size(), 2u);
  ASSERT_LE(otherSeen->size(), 3u);
  for (std::size_t i = 0; i < otherSeen->size(); ++i) EXPECT_EQ((*otherSeen)[i], int64_t(i));
}

// Destroying the handle ends the subscription; a moved-from handle is empty
// and the moved-to one owns it; Release keeps it subscribed; a second
// Unsubscribe and a handle that outlives its topic do nothing.
TEST(AsyncSubscription, HandleLifetimes) {
  auto seen = std::make_shared<std::array<std::atomic<int>, 4>>();
  auto counter = [seen](int i) {
    return [seen, i](int64_t) {
      (*seen)[static_cast<std::size_t>(i)].fetch_add(1);
      return true;
    };
  };
  Subscription outlives;
  {
    AsyncFixture f;
    {
      auto [dropped, err] = f.topic->Connect(counter(0));
      ASSERT_FALSE(err);
    }  // destroyed: ends it
    auto [a, errA] = f.topic->Connect(counter(1));
    ASSERT_FALSE(errA);
    Subscription moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_TRUE(moved);
    auto [released, errR] = f.topic->Connect(counter(2));
    ASSERT_FALSE(errR);
    released.Release();
    EXPECT_FALSE(released);
    auto [kept, errK] = f.topic->Connect(counter(3));
    ASSERT_FALSE(errK);
    for (int64_t n = 1; n <= 4; ++n) ASSERT_TRUE(RecvWithin(f.counts));
    ASSERT_FALSE(f.topic->Publish(1));
    ASSERT_TRUE(Eventually([&] { return (*seen)[3].load() == 1; }));  // 1 has been delivered
    moved.Unsubscribe();
    moved.Unsubscribe();  // twice: nothing
    ASSERT_FALSE(f.topic->Publish(2));
    f.ctx.second();
    ASSERT_TRUE(ClosedWithin(f.closed));
    outlives = std::move(kept);
  }
  EXPECT_EQ((*seen)[0].load(), 0) << "a destroyed handle's callback was called";
  EXPECT_EQ((*seen)[1].load(), 1) << "the moved handle did not end its subscription";
  EXPECT_EQ((*seen)[2].load(), 2) << "a released subscription stopped";
  EXPECT_EQ((*seen)[3].load(), 2);
  outlives.Unsubscribe();  // the topic is gone: nothing to do
  EXPECT_FALSE(outlives);
}

// A refused subscription returns the error and an empty handle; a topic
// closed meanwhile does not hold Unsubscribe up.
TEST(AsyncSubscription, RefusedOrClosedTopic) {
  AsyncFixture f;
  auto [empty, errEmpty] = f.topic->Connect(tavrin::Subscriber<int64_t>());
  EXPECT_TRUE(kit::Is(errEmpty, tavrin::ErrEmptySubscriber));
  EXPECT_FALSE(empty);
  auto [sub, err] = f.topic->Connect(tavrin::NoOp<int64_t>());
  ASSERT_FALSE(err);
  f.ctx.second();
  ASSERT_TRUE(ClosedWithin(f.closed));
  auto [late, errLate] = f.topic->Connect(tavrin::NoOp<int64_t>());
  EXPECT_TRUE(kit::Is(errLate, tavrin::ErrTopicClosed));
  EXPECT_FALSE(late);
  sub.Unsubscribe();
  EXPECT_FALSE(sub);
}

// onSubscribe counts: a subscription ended through its handle no longer
// counts, as one that returned false does.
TEST(AsyncSubscription, OnSubscribeCountsLeaveOutEndedHandles) {
  AsyncFixture f;
  auto [a, errA] = f.topic->Connect(tavrin::NoOp<int64_t>());
  auto [b, errB] = f.topic->Connect(tavrin::NoOp<int64_t>());
  ASSERT_FALSE(errA);
  ASSERT_FALSE(errB);
  ASSERT_EQ(RecvWithin(f.counts), 1);
  ASSERT_EQ(RecvWithin(f.counts), 2);
  a.Unsubscribe();
  ASSERT_FALSE(f.topic->Subscribe(tavrin::NoOp<int64_t>()));
  EXPECT_EQ(RecvWithin(f.counts), 2);
  b.Unsubscribe();
  ASSERT_FALSE(f.topic->Subscribe([](int64_t m) { return m != 0; }));
  EXPECT_EQ(RecvWithin(f.counts), 2);
  ASSERT_FALSE(f.topic->Publish(0));  // the last one leaves by returning false
  ASSERT_FALSE(f.topic->Subscribe(tavrin::NoOp<int64_t>()));
  EXPECT_EQ(RecvWithin(f.counts), 2);
}

// SyncTopic: publishers stream on several threads while another thread
// unsubscribes; after Unsubscribe returns the callback never runs again.
TEST(SyncSubscription, UnsubscribeFromAnotherThreadWhilePublishersStream) {
  for (int round = 0; round < 20; ++round) {
    auto topic = tavrin::NewSyncTopic<int64_t>();
    auto* canary = new Canary;
    std::atomic<int> late{0}, calls{0};
    auto [sub, err] = topic->Connect([canary, &late, &calls](int64_t) {
      if (!canary->alive.load()) late.fetch_add(1);
      calls.fetch_add(1);
      return true;
    });
    ASSERT_FALSE(err);
    std::atomic<bool> stop{false};
    kit::WaitGroup wg;
    wg.Add(3);
    for (int p = 0; p < 3; ++p) {
      kit::Go([&] {
        for (int64_t m = 0; !stop.load() && m < 100000; ++m) (void)topic->Publish(m);
        wg.Done();
      });
    }
    ASSERT_TRUE(Eventually([&] { return calls.load() > 50; }));
    sub.Unsubscribe();
    delete canary;
    const int atUnsubscribe = calls.load();
    kit::Sleep(std::chrono::milliseconds(2));  // more publishes; not relied on
    stop.store(true);
    wg.Wait();
    EXPECT_EQ(late.load(), 0) << "the callback ran after Unsubscribe returned";
    EXPECT_EQ(calls.load(), atUnsubscribe);
  }
}

// SyncTopic: from inside its own callback Unsubscribe takes effect when the
// call returns; from inside a later subscriber of the same Publish it takes
// effect at once; moving, releasing, dropping, and a handle outliving its
// topic.
TEST(SyncSubscription, FromInsideAndHandleLifetimes) {
  std::vector<int64_t> selfSeen, otherSeen, releasedSeen;
  Subscription outlives;
  {
    auto topic = tavrin::NewSyncTopic<int64_t>();
    Subscription self, other;
    std::tie(self, std::ignore) = topic->Connect([&](int64_t m) {
      selfSeen.push_back(m);
      if (m == 1) self.Unsubscribe();
      return true;
    });
    std::tie(other, std::ignore) = topic->Connect([&](int64_t m) {
      otherSeen.push_back(m);
      return true;
    });
    ASSERT_FALSE(topic->Subscribe([&](int64_t m) {
      if (m == 2) other.Unsubscribe();  // `other` has had 2 already: called before us
      return true;
    }));
    auto [released, errR] = topic->Connect([&](int64_t m) {
      releasedSeen.push_back(m);
      return true;
    });
    ASSERT_FALSE(errR);
    released.Release();
    {
      auto [dropped, errD] = topic->Connect([](int64_t) -> bool {
        ADD_FAILURE();
        return true;
      });
    }
    for (int64_t m = 0; m < 5; ++m) ASSERT_FALSE(topic->Publish(m));
    auto [kept, errK] = topic->Connect(tavrin::NoOp<int64_t>());
    ASSERT_FALSE(errK);
    outlives = std::move(kept);
  }
  EXPECT_EQ(selfSeen, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(otherSeen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(releasedSeen, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  outlives.Unsubscribe();  // the topic is gone
  EXPECT_FALSE(outlives);
}

}  // namespace
