// SyncTopic: delivery on the publisher's thread, in subscription order,
// leavers dropped, operations serialised, and a throwing subscriber leaving
// the topic exactly as it was.
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::SyncTopic;

struct Call {
  int sub;
  int msg;
  friend bool operator==(const Call&, const Call&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "s" << c.sub << "(" << c.msg << ")";
  }
};

// Runs `fn` as a task and reports whether it finished within a generous bound.
// `fn` must own (by value or shared pointer) everything it touches: if it
// never finishes it is left behind.
bool FinishesElsewhere(std::function<void()> fn) {
  auto done = kit::Channel<kit::Empty>::Make(0);
  kit::Go([fn = std::move(fn), done] {
    fn();
    (void)done.Close();
  });
  kit::Timer patience = kit::NewTimer(std::chrono::seconds(10));
  bool finished = false;
  kit::Select(kit::OnRecv(done, [&](auto) { finished = true; }), kit::OnRecv(patience.C()));
  patience.Stop();
  return finished;
}

TEST(SyncTopic, ZeroStateTopicCallsInOrderOnPublisherThreadAndDropsLeavers) {
  SyncTopic<int> topic;  // not made by NewSyncTopic: the zero state must work
  EXPECT_FALSE(topic.Publish(7)) << "publishing to no subscribers";

  std::vector<Call> log;
  std::vector<std::thread::id> threads;
  const int leaveOn[] = {0, 1, 0, 2, 1};  // message on which each leaves; 0: never
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(topic.Subscribe([i, at = leaveOn[i], &log, &threads](int m) {
      log.push_back({i, m});
      threads.push_back(std::this_thread::get_id());
      return m != at;
    }));
  }

  std::thread::id publisher;
  std::thread t([&] {
    publisher = std::this_thread::get_id();
    for (int m = 1; m <= 3; ++m) EXPECT_FALSE(topic.Publish(m));
  });
  t.join();

  const std::vector<Call> want = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1},  // s1, s4 leave
                                  {0, 2}, {2, 2}, {3, 2},                  // s3 leaves
                                  {0, 3}, {2, 3}};
  EXPECT_EQ(log, want);
  for (std::thread::id id : threads) EXPECT_EQ(id, publisher);
}

TEST(SyncTopic, SameCallbackTwiceIsTwoSubscriptionsWithOwnState) {
  auto topic = tavrin::NewSyncTopic<int>();
  std::vector<std::string> log;
  // Counts its own calls and leaves on the second.
  tavrin::Subscriber<int> counter = [n = 0, &log](int m) mutable {
    ++n;
    log.push_back(std::to_string(m) + "#" + std::to_string(n));
    return n < 2;
  };
  EXPECT_FALSE(topic->Subscribe(counter));
  EXPECT_FALSE(topic->Subscribe(counter));

  for (int m : {10, 20, 30}) EXPECT_FALSE(topic->Publish(m));
  EXPECT_EQ(log, (std::vector<std::string>{"10#1", "10#1", "20#2", "20#2"}));

  log.clear();
  EXPECT_TRUE(counter(5)) << "the topic must have worked on copies";
  EXPECT_EQ(log, (std::vector<std::string>{"5#1"}));
}

TEST(SyncTopic, ThrowingSubscriberLeavesTopicAsBeforeAndUnlocked) {
  std::shared_ptr<SyncTopic<int>> topic = tavrin::NewSyncTopic<int>();
  auto log = std::make_shared<std::vector<Call>>();
  auto record = [log](int sub, int m) { log->push_back({sub, m}); };
  EXPECT_FALSE(topic->Subscribe([record](int m) {
    record(0, m);
    return false;  // leaves on whatever call completes
  }));
  EXPECT_FALSE(topic->Subscribe([record](int m) {
    record(1, m);
    if (m == 1) throw std::runtime_error("subscriber failed");
    return true;
  }));
  EXPECT_FALSE(topic->Subscribe([record](int m) {
    record(2, m);
    return true;
  }));

  EXPECT_THROW((void)topic->Publish(1), std::runtime_error);
  EXPECT_EQ(*log, (std::vector<Call>{{0, 1}, {1, 1}}));
  log->clear();

  // The mutex must be free: another thread subscribes and publishes. s0
  // returned false in the failed call, yet is still subscribed.
  ASSERT_TRUE(FinishesElsewhere([topic, record] {
    EXPECT_FALSE(topic->Subscribe([record](int m) {
      record(3, m);
      return true;
    }));
    EXPECT_FALSE(topic->Publish(2));
  })) << "Subscribe/Publish after a throwing subscriber did not finish";
  EXPECT_EQ(*log, (std::vector<Call>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
  log->clear();

  EXPECT_FALSE(topic->Publish(3));
  EXPECT_EQ(*log, (std::vector<Call>{{1, 3}, {2, 3}, {3, 3}}))
      << "s0 left in the call that completed";
}

TEST(SyncTopic, ConcurrentPublishesAreSerialisedAndKeepPerThreadOrder) {
  constexpr int kSubs = 3;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto topic = tavrin::NewSyncTopic<int>();
  // Deliberately unguarded: only the topic's serialisation protects it (a
  // race here is also a ThreadSanitizer report).
  std::vector<Call> log;
  for (int i = 0; i < kSubs; ++i) {
    EXPECT_FALSE(topic->Subscribe([i, &log](int m) {
      log.push_back({i, m});
      return true;
    }));
  }
  std::latch start(kThreads);  // all publish at once
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([t, &topic, &start] {
      start.arrive_and_wait();
      for (int k = 0; k < kPerThread; ++k) (void)topic->Publish(t * 100000 + k);
    });
  }
  for (auto& p : publishers) p.join();

  ASSERT_EQ(log.size(), std::size_t{kSubs * kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (std::size_t g = 0; g < log.size(); g += kSubs) {
    // One whole pass per message, subscribers in order, nothing interleaved.
    for (int i = 0; i < kSubs; ++i) {
      ASSERT_EQ(log[g + i], (Call{i, log[g].msg})) << "at log entry " << g + i;
    }
    const int t = log[g].msg / 100000;
    ASSERT_EQ(log[g].msg % 100000, next[t]) << "publisher " << t << " out of order";
    ++next[t];
  }
}

}  // namespace
