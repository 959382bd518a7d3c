// AsyncTopic under stress, with exact accounting: many publishers and late
// subscribers racing the end of the topic's context, ended at a random moment
// in each of the ways a context ends; and churn through many short-lived
// topics. Bounded by counts; what is asserted does not depend on timing.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/waitgroup.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::tests::ClosedWithin;
using tavrin::tests::Poll;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;  // sanitizers run the same checks on fewer operations
#else
constexpr int kScale = 1;
#endif

enum class End { kCancel, kParentCancel, kDeadline, kStopToken };

const char* Name(End e) {
  switch (e) {
    case End::kCancel:
      return "cancel";
    case End::kParentCancel:
      return "parent cancel";
    case End::kDeadline:
      return "deadline";
    case End::kStopToken:
      return "stop token";
  }
  return "?";
}

// A message names its publisher and its place in that publisher's sequence.
struct Msg {
  int pub;
  int64_t seq;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// Everything the delivery task records. Only the delivery task writes it
// until onClose has run; the test reads it after that.
struct Log {
  std::vector<Msg> taken;                  // every message, in delivery order
  std::vector<std::vector<Msg>> lateSeen;  // per late subscriber
  std::atomic<bool> closed{false};
  std::atomic<int> closeCalls{0};
  std::atomic<int> afterClose{0};  // calls made after onClose
};

class AsyncStress : public ::testing::TestWithParam<End> {};

// Four publishers publish increasing sequences and a fifth task keeps
// subscribing, until they are refused; the context ends once a random number
// of messages has been accepted. Then: every accepted message was delivered
// exactly once, in its publisher's order; nothing refused arrived (each
// publisher's delivered sequence is exactly its accepted prefix); every late
// subscriber saw exactly the messages taken after it was registered (a
// suffix of the delivery order); nothing ran after onClose, which ran once.
TEST_P(AsyncStress, EndAtARandomMomentLosesNothingAndDeliversNothingRefused) {
  const End how = GetParam();
  constexpr int kPublishers = 4;
  const int64_t kMaxPerPublisher = 4000 / kScale;
  std::mt19937_64 rng(std::random_device{}());
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t seed = rng();
    SCOPED_TRACE(std::string(Name(how)) + ", round " + std::to_string(round) + ", seed " +
                 std::to_string(seed));
    std::mt19937_64 r(seed);
    const int64_t endAfter =
        std::uniform_int_distribution<int64_t>(0, kPublishers * kMaxPerPublisher / 2)(r);

    // The context, made the chosen way, and the function that ends it.
    auto [parent, cancelParent] = kit::WithCancel(kit::Background());
    std::stop_source stop;
    kit::Context ctx = kit::Background();
    std::function<void()> end;
    kit::CancelFunc cancelOwn = kit::WithCancel(kit::Background()).second;
    switch (how) {
      case End::kCancel: {
        auto [c, cancel] = kit::WithCancel(kit::Background());
        ctx = c;
        end = [cancel = cancel] { cancel(); };
        break;
      }
      case End::kParentCancel: {
        ctx = kit::WithCancel(parent).first;
        end = [cancelParent = cancelParent] { cancelParent(); };
        break;
      }
      case End::kDeadline: {
        auto [c, cancel] = kit::WithTimeout(
            kit::Background(),
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(r)));
        ctx = c;
        cancelOwn = cancel;
        end = [] {};  // the deadline ends it
        break;
      }
      case End::kStopToken:
        ctx = kit::FromStopToken(stop.get_token());
        end = [&stop] { stop.request_stop(); };
        break;
    }

    auto log = std::make_shared<Log>();
    auto done = kit::Channel<kit::Empty>::Make(0);
    auto topic = tavrin::NewAsyncTopic<Msg>(ctx, tavrin::WithOnClose([log, done] {
                                              log->closeCalls.fetch_add(1);
                                              log->closed.store(true);
                                              (void)done.Close();
                                            }));
    // The witness sees every message the delivery task takes. A deadline can
    // pass before it subscribes; the topic is then closed for good, so no
    // message may be accepted either.
    const bool witnessed = !topic->Subscribe([log](Msg m) {
      if (log->closed.load()) log->afterClose.fetch_add(1);
      log->taken.push_back(m);
      return true;
    });
    if (how != End::kDeadline) {
      ASSERT_TRUE(witnessed);
    }

    std::atomic<int64_t> accepted{0};
    std::atomic<bool> ended{false};
    std::vector<int64_t> acceptedBy(kPublishers, 0);
    kit::WaitGroup wg;
    wg.Add(kPublishers + 1);
    for (int p = 0; p < kPublishers; ++p) {
      kit::Go([&, p] {
        int64_t seq = 0;
        for (; seq < kMaxPerPublisher; ++seq) {
          if (topic->Publish(Msg{p, seq})) break;
          if (accepted.fetch_add(1) + 1 == endAfter && !ended.exchange(true)) end();
        }
        acceptedBy[static_cast<std::size_t>(p)] = seq;
        // Once refused, every later call is refused too.
        for (int64_t k = 0; seq < kMaxPerPublisher && k < 3; ++k) {
          if (!topic->Publish(Msg{p, seq + 1 + k})) ADD_FAILURE() << "accepted after a refusal";
        }
        wg.Done();
      });
    }
    // Sized before any late subscriber exists: the delivery task then only
    // writes elements, and nothing else touches the vector until onClose.
    log->lateSeen.resize(static_cast<std::size_t>(200 / kScale));
    kit::Go([&] {
      for (int k = 0; k < 200 / kScale; ++k) {
        const std::size_t slot = static_cast<std::size_t>(k);
        if (topic->Subscribe([log, slot](Msg m) {
              if (log->closed.load()) log->afterClose.fetch_add(1);
              log->lateSeen[slot].push_back(m);
              return true;
            })) {
          break;
        }
      }
      wg.Done();
    });
    wg.Wait();
    if (!ended.exchange(true)) end();
    ASSERT_TRUE(ClosedWithin(done)) << "onClose was not called";
    topic.reset();

    EXPECT_EQ(log->closeCalls.load(), 1);
    EXPECT_EQ(log->afterClose.load(), 0) << "a subscriber ran after onClose";
    // Exactly the accepted messages, each once, in each publisher's order.
    std::vector<int64_t> next(kPublishers, 0);
    for (const Msg& m : log->taken) {
      ASSERT_EQ(m.seq, next[static_cast<std::size_t>(m.pub)]++)
          << "publisher " << m.pub << ": out of order, duplicated or lost";
    }
    for (int p = 0; p < kPublishers; ++p) {
      if (!witnessed) {
        EXPECT_EQ(acceptedBy[static_cast<std::size_t>(p)], 0) << "accepted after the close";
        continue;
      }
      EXPECT_EQ(next[static_cast<std::size_t>(p)], acceptedBy[static_cast<std::size_t>(p)])
          << "publisher " << p << ": accepted and delivered counts differ";
    }
    // Every late subscriber saw a suffix of the delivery order.
    for (std::size_t k = 0; k < log->lateSeen.size(); ++k) {
      const std::vector<Msg>& seen = log->lateSeen[k];
      ASSERT_LE(seen.size(), log->taken.size());
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(),
                             log->taken.end() - static_cast<std::ptrdiff_t>(seen.size())))
          << "late subscriber " << k << " missed or reordered a message taken after it";
    }
    cancelOwn();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWayAContextEnds, AsyncStress,
                         ::testing::Values(End::kCancel, End::kParentCancel, End::kDeadline,
                                           End::kStopToken),
                         [](const auto& info) {
                           std::string n = Name(info.param);
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// Bytes the allocator has handed out and not been given back.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// Many topics made, used and closed one after another: each closes, and
// neither the heap nor the worker pool grows from one round to the next.
TEST(AsyncStressChurn, ManyShortLivedTopicsLeaveNothingBehind) {
  const int perRound = 25000 / kScale;
  auto churn = [&] {
    for (int i = 0; i < perRound; ++i) {
      auto [ctx, cancel] = kit::WithCancel(kit::Background());
      auto closed = kit::Channel<kit::Empty>::Make(0);
      auto got = std::make_shared<std::atomic<int>>(0);
      auto topic = tavrin::NewAsyncTopic<int64_t>(
          ctx, tavrin::WithOnClose([closed] { (void)closed.Close(); }));
      ASSERT_FALSE(topic->Subscribe([got](int64_t) {
        got->fetch_add(1);
        return true;
      }));
      for (int64_t m = 0; m < 3; ++m) ASSERT_FALSE(topic->Publish(m));
      cancel();
      // Yielding between looks, and no kit timer, whose own memory would
      // show in the heap figures.
      ASSERT_TRUE(ClosedWithin(closed, Poll::kYield)) << "topic " << i << " never closed";
      // Subscribe then Publish on one thread: the subscriber gets every one
      // of the three, delivered before onClose.
      ASSERT_EQ(got->load(), 3) << "topic " << i;
    }
  };
  churn();  // warms the pool and the allocator
  const std::size_t threadsBefore = kit::internal::Pool::Get().Threads();
  const std::size_t heapBefore = HeapInUse();
  for (int round = 0; round < 3; ++round) churn();
  const std::size_t heapAfter = HeapInUse();
  // Each topic is closed and released before the next is made, so a round
  // needs about the same workers as the first.
  EXPECT_LE(kit::internal::Pool::Get().Threads(), threadsBefore + 4);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep freed memory in quarantine; LeakSanitizer
  // covers leaks there.
  EXPECT_LT(heapAfter, heapBefore + (1u << 20))
      << "heap grew by " << (heapAfter - heapBefore) << " bytes over three rounds of " << perRound
      << " topics";
#else
  (void)heapBefore;
  (void)heapAfter;
#endif
}

}  // namespace
