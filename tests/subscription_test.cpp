// Subscription handles, on both topics (one typed suite): once Unsubscribe()
// has returned the callback is not running and never runs again; from inside
// the callback it takes effect when the call returns; moving, releasing,
// destroying, outliving the topic; refusals. Then what only an AsyncTopic
// has: a closed topic, and the onSubscribe counts.
#include "tavrin/subscription.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// Something a callback's owner destroys right after Unsubscribe returns, as
// the promise allows. Its destructor raises `gone`, a flag the callback
// shares (it outlives this), so a call that comes too late is counted
// without touching freed memory.
class Captured {
 public:
  explicit Captured(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  ~Captured() { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// What the typed tests need of a topic.
//   topic              the topic, with Connect, Subscribe and Publish
//   Registered()       waits until the latest Connect or Subscribe is in
//                      the topic's list; false if it never was
//   Drain()            waits until everything published so far has been
//                      delivered and no callback runs any more
//   kSubscriptionOrder whether deliveries follow subscription order
struct SyncCase {
  static constexpr const char* kName = "Sync";
  static constexpr bool kSubscriptionOrder = true;
  std::unique_ptr<tavrin::SyncTopic<int64_t>> topic = tavrin::NewSyncTopic<int64_t>();
  bool Registered() { return true; }  // registered before Subscribe returns
  bool Drain() { return true; }       // delivered before Publish returns
};

struct AsyncCase {
  static constexpr const char* kName = "Async";
  static constexpr bool kSubscriptionOrder = false;  // the list is compacted in place
  std::pair<kit::Context, kit::CancelFunc> ctx = kit::WithCancel(kit::Background());
  kit::Channel<int64_t> counts = kit::Channel<int64_t>::Make(64);
  kit::Channel<kit::Empty> closed = kit::Channel<kit::Empty>::Make(0);
  std::shared_ptr<tavrin::AsyncTopic<int64_t>> topic = tavrin::NewAsyncTopic<int64_t>(
      ctx.first, tavrin::WithOnSubscribe([c = counts](int64_t n) { (void)c.Send(n); }),
      tavrin::WithOnClose([c = closed] { (void)c.Close(); }));
  ~AsyncCase() { ctx.second(); }
  bool Registered() { return RecvWithin(counts).has_value(); }
  // Closes the topic: it delivers what it accepted, then calls onClose.
  bool Drain() {
    ctx.second();
    return ClosedWithin(closed);
  }
};

template <class C>
class TopicSubscription : public ::testing::Test {};

struct CaseName {
  template <class C>
  static std::string GetName(int) {
    return C::kName;
  }
};

using Topics = ::testing::Types<SyncCase, AsyncCase>;
TYPED_TEST_SUITE(TopicSubscription, Topics, CaseName);

// Publishers stream on three threads while this one unsubscribes: after
// Unsubscribe returns the callback is never entered again, and none still
// runs, so the owner may destroy what it captured at once.
TYPED_TEST(TopicSubscription, UnsubscribeFromAnotherThreadWhilePublishersStream) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TypeParam f;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto owned = std::make_unique<Captured>(gone);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto [sub, err] = f.topic->Connect([gone, late, calls](int64_t) {
      if (gone->load()) late->fetch_add(1);
      calls->fetch_add(1);
      // A call lasts a few microseconds, so Unsubscribe often meets one
      // running: it must wait for it, or this sees the owner's destruction.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (gone->load()) late->fetch_add(1);
      return true;
    });
    ASSERT_FALSE(err);
    ASSERT_TRUE(f.Registered());
    std::atomic<bool> stop{false};
    kit::WaitGroup wg;
    wg.Add(3);
    for (int p = 0; p < 3; ++p) {
      kit::Go([&] {
        for (int64_t m = 0; !stop.load() && m < 100000; ++m) (void)f.topic->Publish(m);
        wg.Done();
      });
    }
    // The publishers use this frame: expectations only until they are done.
    EXPECT_TRUE(Eventually([&] { return calls->load() > 50; })) << "the stream never got going";
    sub.Unsubscribe();
    owned.reset();  // the promise: nothing touches it from now on
    const int atUnsubscribe = calls->load();
    EXPECT_FALSE(sub);
    kit::Sleep(std::chrono::milliseconds(2));  // let more messages through; not relied on
    stop.store(true);
    wg.Wait();
    ASSERT_TRUE(f.Drain());
    EXPECT_EQ(late->load(), 0) << "the callback ran after Unsubscribe returned";
    EXPECT_EQ(calls->load(), atUnsubscribe);
  }
}

// From inside its own callback Unsubscribe returns at once (it cannot wait
// for itself) and takes effect when the call returns; from inside another
// subscriber of the same topic (the target not running) it takes effect at
// once.
TYPED_TEST(TopicSubscription, UnsubscribeFromInsideTheCallbackOrAnotherSubscriber) {
  TypeParam f;
  // Written by the callbacks, read here once the topic has drained.
  auto selfSeen = std::make_shared<std::vector<int64_t>>();
  auto otherSeen = std::make_shared<std::vector<int64_t>>();
  auto self = std::make_shared<Subscription>();
  auto other = std::make_shared<Subscription>();
  {
    auto [s, err] = f.topic->Connect([selfSeen, self](int64_t m) {
      selfSeen->push_back(m);
      if (m == 1) self->Unsubscribe();
      return true;
    });
    ASSERT_FALSE(err);
    *self = std::move(s);
    ASSERT_TRUE(f.Registered());
  }
  {
    auto [s, err] = f.topic->Connect([otherSeen](int64_t m) {
      otherSeen->push_back(m);
      return true;
    });
    ASSERT_FALSE(err);
    *other = std::move(s);
    ASSERT_TRUE(f.Registered());
  }
  // A plain subscriber that ends `other` when it sees 2.
  ASSERT_FALSE(f.topic->Subscribe([other](int64_t m) {
    if (m == 2) other->Unsubscribe();
    return true;
  }));
  ASSERT_TRUE(f.Registered());
  for (int64_t m = 0; m < 5; ++m) ASSERT_FALSE(f.topic->Publish(m));
  ASSERT_TRUE(f.Drain());
  EXPECT_EQ(*selfSeen, (std::vector<int64_t>{0, 1}));
  if (TypeParam::kSubscriptionOrder) {
    // `other` is called before the plain subscriber: it has had 2 already.
    EXPECT_EQ(*otherSeen, (std::vector<int64_t>{0, 1, 2}));
  } else {
    // Called before or after `other` for message 2, depending on the list's
    // order: `other` saw 0, 1 and maybe 2, never more.
    EXPECT_GE(otherSeen->size(), 2u);
    EXPECT_LE(otherSeen->size(), 3u);
    for (std::size_t i = 0; i < otherSeen->size(); ++i) EXPECT_EQ((*otherSeen)[i], int64_t(i));
  }
}

// Destroying the handle ends the subscription; a moved-from handle is empty
// and the moved-to one owns it; Release keeps it subscribed; a second
// Unsubscribe and a handle that outlives its topic do nothing.
TYPED_TEST(TopicSubscription, HandleLifetimes) {
  auto seen = std::make_shared<std::array<std::atomic<int>, 4>>();
  auto counter = [seen](int i) {
    return [seen, i](int64_t) {
      (*seen)[static_cast<std::size_t>(i)].fetch_add(1);
      return true;
    };
  };
  Subscription outlives;
  {
    TypeParam f;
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
    for (int n = 1; n <= 4; ++n) ASSERT_TRUE(f.Registered()) << n;
    ASSERT_FALSE(f.topic->Publish(1));
    ASSERT_TRUE(Eventually([&] { return (*seen)[3].load() == 1; })) << "1 was not delivered";
    moved.Unsubscribe();
    moved.Unsubscribe();  // twice: nothing
    EXPECT_FALSE(moved);
    ASSERT_FALSE(f.topic->Publish(2));
    ASSERT_TRUE(f.Drain());
    outlives = std::move(kept);
  }
  EXPECT_EQ((*seen)[0].load(), 0) << "a destroyed handle's callback was called";
  EXPECT_EQ((*seen)[1].load(), 1) << "the moved handle did not end its subscription";
  EXPECT_EQ((*seen)[2].load(), 2) << "a released subscription stopped";
  EXPECT_EQ((*seen)[3].load(), 2);
  outlives.Unsubscribe();  // the topic is gone: nothing to do
  EXPECT_FALSE(outlives);
}

// An empty callback is refused with the error Subscribe gives and an empty
// handle; nothing is registered.
TYPED_TEST(TopicSubscription, EmptyCallbackIsRefusedWithAnEmptyHandle) {
  TypeParam f;
  auto [empty, err] = f.topic->Connect(tavrin::Subscriber<int64_t>());
  EXPECT_TRUE(kit::Is(err, tavrin::ErrEmptySubscriber));
  EXPECT_FALSE(empty);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [sub, errSub] = f.topic->Connect([calls](int64_t) {
    calls->fetch_add(1);
    return true;
  });
  ASSERT_FALSE(errSub);
  ASSERT_TRUE(f.Registered());
  ASSERT_FALSE(f.topic->Publish(1));
  ASSERT_TRUE(f.Drain());
  EXPECT_EQ(calls->load(), 1) << "the refusal changed what the topic delivers";
}

// A topic closed meanwhile refuses with ErrTopicClosed and an empty handle,
// and does not hold Unsubscribe up.
TEST(AsyncSubscription, ClosedTopicRefusesAndDoesNotHoldUnsubscribeUp) {
  AsyncCase f;
  auto [sub, err] = f.topic->Connect(tavrin::NoOp<int64_t>());
  ASSERT_FALSE(err);
  ASSERT_TRUE(f.Drain());
  auto [late, errLate] = f.topic->Connect(tavrin::NoOp<int64_t>());
  EXPECT_TRUE(kit::Is(errLate, tavrin::ErrTopicClosed));
  EXPECT_FALSE(late);
  EXPECT_TRUE(tavrin::tests::FinishesWithin([s = std::make_shared<Subscription>(std::move(sub))] {
    s->Unsubscribe();
  })) << "Unsubscribe waited on a closed topic";
}

// onSubscribe counts: a subscription ended through its handle no longer
// counts, as one that returned false does.
TEST(AsyncSubscription, OnSubscribeCountsLeaveOutEndedHandles) {
  AsyncCase f;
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

}  // namespace
