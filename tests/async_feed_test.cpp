// Feed: a subscription iterated on the consumer's thread. Stopping (return
// false, break, an exception, or dropping the sequence unused) ends the
// subscription and releases a delivery held in it; iteration ends once the
// topic has drained, at once for a closed topic and for a second pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"

namespace {

using tavrin::tests::ClosedWithin;
using tavrin::tests::FinishesWithin;
using tavrin::tests::kPatience;
using tavrin::tests::RecvWithin;

namespace kit = tavrin::kit;
using tavrin::AsyncTopic;

// A topic whose hooks report onSubscribe counts and onClose. When it goes out
// of scope the context is cancelled and onClose must follow, whatever the
// feeds did before.
struct Bench {
  Bench() {
    auto [ctx, cancel] = kit::WithCancel(kit::Background());
    cancelFn.emplace(cancel);
    topic = tavrin::NewAsyncTopic<int>(
        ctx, tavrin::WithOnSubscribe([counts = counts](int64_t n) { (void)counts.Send(n); }),
        tavrin::WithOnClose([closed = closed, calls = closeCalls] {
          calls->fetch_add(1);
          (void)closed.Close();
        }));
  }
  ~Bench() {
    Cancel();
    EXPECT_TRUE(ClosedWithin(closed)) << "no onClose after cancelling";
    EXPECT_EQ(closeCalls->load(), 1);
  }
  void Cancel() { (*cancelFn)(); }

  int64_t NextCount() { return RecvWithin(counts).value_or(-1); }
  int NextSeen() { return RecvWithin(seen).value_or(-1); }

  // A plain subscriber that reports every message on `seen`.
  void SubscribeRecorder() {
    ASSERT_FALSE(topic->Subscribe([seen = seen](int m) {
      (void)seen.Send(m);
      return true;
    }));
  }
  void Publish(std::initializer_list<int> msgs) {
    for (int m : msgs) ASSERT_FALSE(topic->Publish(m));
  }

  kit::Channel<int64_t> counts = kit::Channel<int64_t>::Make(64);
  kit::Channel<kit::Empty> closed = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<int> seen = kit::Channel<int>::Make(64);
  std::shared_ptr<std::atomic<int>> closeCalls = std::make_shared<std::atomic<int>>(0);
  std::optional<kit::CancelFunc> cancelFn;
  std::shared_ptr<AsyncTopic<int>> topic;
};

// The feed buffers one message and then holds the delivery task. A consumer
// that stops on its first message gets exactly that one, and stopping
// releases the delivery waiting in the feed: the other subscriber gets the
// following messages, and the feed leaves the topic.
TEST(Feed, StoppingOnFirstMessageReleasesHeldDelivery) {
  Bench b;
  b.SubscribeRecorder();
  ASSERT_EQ(b.NextCount(), 1);
  tavrin::Sequence<int> seq = b.topic->Feed();
  ASSERT_EQ(b.NextCount(), 2);
  b.Publish({1, 2, 3});
  ASSERT_EQ(b.NextSeen(), 1);
  ASSERT_EQ(b.NextSeen(), 2);  // 1 is buffered; the delivery of 2 waits in the feed

  std::vector<int> got;
  seq([&](int v) {
    got.push_back(v);
    // Taking 1 let 2 into the buffer; let the delivery task move on to 3,
    // which then waits in the feed, before stopping.
    EXPECT_EQ(b.NextSeen(), 3);
    return false;
  });
  EXPECT_EQ(got, std::vector<int>{1});

  b.Publish({4});
  EXPECT_EQ(b.NextSeen(), 4) << "stopping did not release the delivery task";
  ASSERT_FALSE(b.topic->Subscribe(tavrin::NoOp<int>()));
  EXPECT_EQ(b.NextCount(), 2) << "the stopped feed is still subscribed";
}

// break, an exception out of the loop body, or dropping the sequence without
// iterating it: each ends the subscription. After at most two more messages
// the feed has left, and it never holds the delivery task.
TEST(Feed, BreakExceptionOrDropEndsSubscription) {
  enum class Stop { kBreak, kThrow, kDrop };
  struct Stopped {};
  for (Stop how : {Stop::kBreak, Stop::kThrow, Stop::kDrop}) {
    SCOPED_TRACE(how == Stop::kBreak ? "break" : how == Stop::kThrow ? "exception" : "dropped");
    Bench b;
    b.SubscribeRecorder();
    ASSERT_EQ(b.NextCount(), 1);
    {
      tavrin::Sequence<int> seq = b.topic->Feed();
      ASSERT_EQ(b.NextCount(), 2);
      b.Publish({1});
      ASSERT_EQ(b.NextSeen(), 1);
      std::vector<int> got;
      if (how == Stop::kBreak) {
        for (int v : seq) {
          got.push_back(v);
          break;
        }
      } else if (how == Stop::kThrow) {
        try {
          for (int v : seq) {
            got.push_back(v);
            throw Stopped{};
          }
        } catch (const Stopped&) {
        }
      }
      EXPECT_EQ(got, how == Stop::kDrop ? std::vector<int>{} : std::vector<int>{1});
    }
    b.Publish({2, 3, 4});
    for (int m = 2; m <= 4; ++m) ASSERT_EQ(b.NextSeen(), m) << "the delivery task is held";
    ASSERT_FALSE(b.topic->Subscribe(tavrin::NoOp<int>()));
    EXPECT_EQ(b.NextCount(), 2) << "the stopped feed is still subscribed";
  }
}

// Iteration ends once the topic has drained and the buffer is empty, whether
// the consumer starts before the drain (the feed then holds the delivery task
// through the close) or after it (the last message waits in the buffer).
TEST(Feed, IterationEndsOnceTopicHasDrained) {
  struct Row {
    const char* name;
    std::vector<int> published;
    bool iterateAfterDrain;
  };
  const Row rows[] = {
      {"held through the close", {1, 2, 3}, false},
      {"buffered past the drain", {1}, true},
  };
  // Once the topic has drained, the consumer's wait picks at random between
  // the buffered message and the drain signal: both must yield the message.
  // Repeated so that both picks are all but certain to be taken.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      Bench b;
      tavrin::Sequence<int> seq = b.topic->Feed();
      ASSERT_EQ(b.NextCount(), 1);
      for (int m : r.published) ASSERT_FALSE(b.topic->Publish(m));
      b.Cancel();
      if (r.iterateAfterDrain) {
        ASSERT_TRUE(ClosedWithin(b.closed));
      }
      std::vector<int> got;
      for (int v : seq) got.push_back(v);
      ASSERT_EQ(got, r.published) << "round " << round;
    }
  }
}

// A Feed of a closed topic, and a second iteration of a sequence (or of a
// copy of it), end at once: the latter while the topic is open and a message
// is waiting in the buffer.
TEST(Feed, ClosedTopicAndSecondIterationEndAtOnce) {
  {
    Bench b;
    b.Cancel();
    ASSERT_TRUE(ClosedWithin(b.closed));
    int calls = 0;
    b.topic->Feed()([&](int) {
      ++calls;
      return true;
    });
    for (int v : b.topic->Feed()) calls += 1 + v;
    EXPECT_EQ(calls, 0);
  }
  {
    Bench b;
    tavrin::Sequence<int> seq = b.topic->Feed();
    ASSERT_EQ(b.NextCount(), 1);
    b.Publish({1, 2});
    std::vector<int> got;
    seq([&](int v) {
      got.push_back(v);
      return false;
    });
    EXPECT_EQ(got, std::vector<int>{1});

    auto again = std::make_shared<std::vector<int>>();
    ASSERT_TRUE(FinishesWithin([seq, again] {
      seq([&](int v) {
        again->push_back(v);
        return true;
      });
      tavrin::Sequence<int> copy = seq;
      for (int v : copy) again->push_back(v);
    })) << "a second iteration did not end";
    EXPECT_EQ(*again, std::vector<int>{});
  }
}

}  // namespace

namespace {

// A Feed that cannot be made says why, as Subscribe would; one that was made
// carries its subscription's id, the id its lane's statistics carry.
TEST(Feed, ARefusedFeedSaysWhyAndAMadeOneHasItsId) {
  struct Row {
    const char* what;
    bool closeFirst;
    int64_t capacity;  // 0: no lane
    const tavrin::Error* cause;
  };
  for (const Row& r : {Row{"closed topic", true, 0, &tavrin::ErrTopicClosed},
                       Row{"closed topic, lane", true, 8, &tavrin::ErrTopicClosed},
                       Row{"lane of 0", false, -1, &tavrin::ErrInvalidLane}}) {
    auto topic = tavrin::NewAsyncTopic<int>(kit::Background());
    if (r.closeFirst) topic->Close();
    tavrin::Sequence<int> feed =
        r.capacity == 0 ? topic->Feed()
                        : topic->Feed(tavrin::WithLane(r.capacity < 0 ? 0 : r.capacity));
    EXPECT_TRUE(kit::Is(feed.Err(), *r.cause)) << r.what << ": " << feed.Err();
    EXPECT_EQ(feed.Id(), 0u) << r.what;
    tavrin::Received<int> got;
    feed.Next().Then([&](tavrin::Received<int> m) { got = std::move(m); });
    EXPECT_FALSE(got) << r.what;
    EXPECT_TRUE(kit::Is(got.Err(), *r.cause)) << r.what << ": " << got.Err();
    int calls = 0;
    for (int v : feed) calls += 1 + v;
    EXPECT_EQ(calls, 0) << r.what;
  }
  auto topic = tavrin::NewAsyncTopic<int>(kit::Background());
  ASSERT_FALSE(topic->Subscribe([](int) { return true; }));
  tavrin::Sequence<int> feed = topic->Feed(tavrin::WithLane(4));
  EXPECT_FALSE(feed.Err());
  EXPECT_EQ(feed.Id(), 2u);
  ASSERT_EQ(topic->Stats().lanes.size(), 1u);
  EXPECT_EQ(topic->Stats().lanes[0].subscription, feed.Id());
  ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic));
}

}  // namespace
