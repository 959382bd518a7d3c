// SyncTopic: delivery on the publisher's thread, in subscription order,
// leavers dropped, operations serialised, a throwing subscriber leaving the
// topic exactly as it was, empty and re-entrant calls refused, and a model
// test against a plain reference.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/errors.hpp"
#include "tavrin/sync.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::SyncTopic;
using tavrin::tests::FinishesWithin;

struct Call {
  int sub;
  int msg;
  friend bool operator==(const Call&, const Call&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "s" << c.sub << "(" << c.msg << ")";
  }
};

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
  ASSERT_TRUE(FinishesWithin([topic, record] {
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

TEST(SyncTopic, EmptySubscriberIsRefusedAndNothingRegistered) {
  SyncTopic<int> topic;
  int calls = 0;
  EXPECT_FALSE(topic.Subscribe([&calls](int) {
    ++calls;
    return true;
  }));
  tavrin::Error err = topic.Subscribe(tavrin::Subscriber<int>());
  ASSERT_TRUE(err) << "an empty subscriber must be refused";
  EXPECT_TRUE(kit::Is(err, tavrin::ErrEmptySubscriber));
  EXPECT_EQ(std::string(err.message()), "sync topic subscribe: subscriber is empty");
  // Nothing registered: a Publish calls only the one real subscriber and
  // does not throw bad_function_call.
  EXPECT_FALSE(topic.Publish(1));
  EXPECT_EQ(calls, 1);
}

// A subscriber calling into topics from inside a delivery: its own topic
// refuses, other topics work, and the topic is usable afterwards.
TEST(SyncTopic, ReentrantCallsAreRefusedOthersWork) {
  struct Case {
    const char* name;
    // Run inside `own`'s subscriber; `other` is a second topic whose
    // subscriber calls back into `own`.
    std::function<tavrin::Error(SyncTopic<int>& own, SyncTopic<int>& other)> call;
    const char* wantText;        // nullptr: the call must succeed
    std::vector<int> otherSeen;  // what `other`'s subscriber got from the call
  };
  const std::vector<Case> cases = {
      {"Publish on its own topic",
       [](SyncTopic<int>& own, SyncTopic<int>&) { return own.Publish(99); },
       "sync topic publish: call from inside the topic's own delivery",
       {}},
      {"Subscribe on its own topic",
       [](SyncTopic<int>& own, SyncTopic<int>&) { return own.Subscribe(tavrin::NoOp<int>()); },
       "sync topic subscribe: call from inside the topic's own delivery",
       {}},
      {"Subscribe of an empty callback on its own topic",
       [](SyncTopic<int>& own, SyncTopic<int>&) { return own.Subscribe({}); },
       "sync topic subscribe: subscriber is empty",
       {}},
      {"Publish on another topic",
       [](SyncTopic<int>&, SyncTopic<int>& other) { return other.Publish(5); },
       nullptr,
       {5}},
      {"Subscribe on another topic",
       [](SyncTopic<int>&, SyncTopic<int>& other) { return other.Subscribe(tavrin::NoOp<int>()); },
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncTopic<int> own, other;
    std::vector<int> ownSeen, otherSeen;
    tavrin::Error got = kit::New("not called");
    EXPECT_FALSE(own.Subscribe([&](int m) {
      ownSeen.push_back(m);
      if (m == 1) got = c.call(own, other);
      return true;
    }));
    EXPECT_FALSE(other.Subscribe([&](int m) {
      otherSeen.push_back(m);
      return true;
    }));
    ASSERT_TRUE(FinishesWithin([&] { EXPECT_FALSE(own.Publish(1)); })) << "deadlocked";
    if (c.wantText) {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got.message()), c.wantText);
    } else {
      EXPECT_FALSE(got) << std::string(got.message());
    }
    // The topic is unlocked and its list as the case left it.
    EXPECT_FALSE(own.Publish(2));
    EXPECT_EQ(ownSeen, (std::vector<int>{1, 2})) << "no extra delivery, no extra subscriber";
    EXPECT_EQ(otherSeen, c.otherSeen);
    EXPECT_FALSE(other.Publish(3));
    std::vector<int> wantOther = c.otherSeen;
    wantOther.push_back(3);
    EXPECT_EQ(otherSeen, wantOther) << "other topic unlocked, its subscriber still there";
  }
  // The refusals are recognisable through the wrap.
  SyncTopic<int> topic;
  tavrin::Error inner;
  EXPECT_FALSE(topic.Subscribe([&](int) {
    inner = topic.Publish(0);
    return false;
  }));
  EXPECT_FALSE(topic.Publish(1));
  EXPECT_TRUE(kit::Is(inner, tavrin::ErrReentrantCall));
}

TEST(SyncTopic, ReentryThroughAnotherTopicIsRefusedAtTheTopicHeldFurtherOut) {
  // a's subscriber publishes on b, whose subscriber publishes on a: a's lock
  // is held by this thread two deliveries out.
  SyncTopic<int> a, b;
  tavrin::Error inner = kit::New("not called");
  int bCalls = 0;
  EXPECT_FALSE(a.Subscribe([&](int m) { return !b.Publish(m); }));
  EXPECT_FALSE(b.Subscribe([&](int m) {
    ++bCalls;
    inner = a.Publish(m + 1);
    return true;
  }));
  ASSERT_TRUE(FinishesWithin([&] { EXPECT_FALSE(a.Publish(1)); })) << "deadlocked";
  EXPECT_TRUE(kit::Is(inner, tavrin::ErrReentrantCall)) << std::string(inner.message());
  EXPECT_EQ(bCalls, 1);
}

TEST(SyncTopic, PublishOnATopicAnotherThreadIsDeliveringWaits) {
  // Thread B delivers on `busy` and stays inside until released. Thread A's
  // subscriber on `front` then publishes on `busy`: not re-entrant (another
  // thread holds it), so it waits and is delivered after B's message.
  auto busy = std::make_shared<SyncTopic<int>>();
  auto front = std::make_shared<SyncTopic<int>>();
  auto log = std::make_shared<std::vector<int>>();  // written under busy's lock
  auto inside = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  EXPECT_FALSE(busy->Subscribe([log, inside, release](int m) {
    log->push_back(m);
    if (m == 1) {
      inside->count_down();
      release->wait();
    }
    return true;
  }));
  auto result = std::make_shared<tavrin::Error>(kit::New("not called"));
  EXPECT_FALSE(front->Subscribe([busy, result](int m) {
    *result = busy->Publish(m);
    return true;
  }));
  std::thread b([busy] { (void)busy->Publish(1); });
  inside->wait();
  std::thread a([front] { (void)front->Publish(2); });
  release->count_down();
  a.join();
  b.join();
  EXPECT_FALSE(*result) << std::string(result->message());
  EXPECT_EQ(*log, (std::vector<int>{1, 2}));
}

// Model test: random subscriber lists with random keep patterns, random
// Subscribe/Publish sequences and throwing subscribers, against a plain
// vector reference. Every Publish's call order must be the reference list's
// (so survivors keep their order and each is called exactly once), and a
// throwing call must leave the list as before it.
TEST(SyncTopic, MatchesAPlainReferenceOnRandomSequences) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("TAVRIN_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TAVRIN_SEED=" + std::to_string(seed) +
               ")");
  std::mt19937_64 rng(seed);
  constexpr int kCases = 3000;
  struct Behaviour {
    int id;
    std::vector<int> plan;  // per call: 0 stay, 1 leave, 2 throw; then stays
  };
  for (int c = 0; c < kCases; ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    SyncTopic<int> topic;
    std::vector<int> log;         // ids called, in order
    std::vector<Behaviour> ref;   // the reference list, in order
    std::vector<int> callsSoFar;  // by id
    int nextId = 0;
    const int ops = std::uniform_int_distribution<int>(1, 40)(rng);
    const int leavePct = std::uniform_int_distribution<int>(0, 60)(rng);
    const int throwPct = std::uniform_int_distribution<int>(0, 1)(rng) ? 3 : 0;
    for (int op = 0; op < ops; ++op) {
      if (std::uniform_int_distribution<int>(0, 99)(rng) < 35) {
        Behaviour b{nextId++, {}};
        for (int k = 0; k < 12; ++k) {
          int r = std::uniform_int_distribution<int>(0, 99)(rng);
          b.plan.push_back(r < throwPct ? 2 : (r < throwPct + leavePct ? 1 : 0));
        }
        callsSoFar.push_back(0);
        ASSERT_FALSE(topic.Subscribe([&log, &callsSoFar, b](int) {
          log.push_back(b.id);
          int k = callsSoFar[static_cast<std::size_t>(b.id)]++;
          int what = k < static_cast<int>(b.plan.size()) ? b.plan[static_cast<std::size_t>(k)] : 0;
          if (what == 2) throw std::runtime_error("planned");
          return what == 0;
        }));
        ref.push_back(b);
        continue;
      }
      // Reference: call in order until one throws; commit only if none did.
      std::vector<int> wantLog;
      std::vector<Behaviour> keep;
      bool threw = false;
      std::vector<int> refCalls = callsSoFar;
      for (const Behaviour& b : ref) {
        wantLog.push_back(b.id);
        int k = refCalls[static_cast<std::size_t>(b.id)]++;
        int what = k < static_cast<int>(b.plan.size()) ? b.plan[static_cast<std::size_t>(k)] : 0;
        if (what == 2) {
          threw = true;
          break;
        }
        if (what == 0) keep.push_back(b);
      }
      log.clear();
      bool gotThrow = false;
      try {
        ASSERT_FALSE(topic.Publish(op));
      } catch (const std::runtime_error&) {
        gotThrow = true;
      }
      ASSERT_EQ(gotThrow, threw);
      ASSERT_EQ(log, wantLog);
      ASSERT_EQ(callsSoFar, refCalls);
      if (!threw) ref = std::move(keep);
    }
  }
}

TEST(SyncTopic, ManyPublishersAndSubscribersKeepExactCounts) {
  // More threads than cores: waiters park and are handed the lock. Each
  // subscriber counts its calls under the topic's serialisation; those that
  // stay must see every message published after they subscribed.
  constexpr int kThreads = 12;
  constexpr int kPerThread = 1500;
  auto topic = tavrin::NewSyncTopic<int>();
  int64_t published = 0;  // incremented by a first subscriber, under the lock
  std::vector<int64_t> seen(kThreads, 0);
  std::vector<int64_t> publishedAtSubscribe(kThreads, -1);
  EXPECT_FALSE(topic->Subscribe([&published](int) {
    ++published;
    return true;
  }));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kPerThread; ++k) {
        if (k == kPerThread / 2) {
          EXPECT_FALSE(topic->Subscribe([&, t, first = true](int) mutable {
            if (first) publishedAtSubscribe[static_cast<std::size_t>(t)] = published - 1;
            first = false;
            ++seen[static_cast<std::size_t>(t)];
            return true;
          }));
        }
        EXPECT_FALSE(topic->Publish(k));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(published, int64_t{kThreads} * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    // Called for every message from its first one on: no loss, no double.
    EXPECT_EQ(seen[static_cast<std::size_t>(t)],
              published - publishedAtSubscribe[static_cast<std::size_t>(t)])
        << "subscriber of thread " << t;
  }
}

}  // namespace
