// tavrin::asio::async_next on a real io_context: coroutines (use_awaitable),
// deferred operations and callbacks; cancellation through the handler's slot
// (a cancellation_signal, and `||` with a timer); the topic closing during a
// wait; the handler on its own executor and never inside the initiating call.
#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/asio/support.hpp"
#include "tests/patience.hpp"

#include "tavrin/asio.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::Received;
using tavrin::asio::async_next;
using tavrin::tests::Initiating;
using tavrin::tests::insideInitiation;
using tavrin::tests::kDeferred;
using tavrin::tests::RunReady;
using tavrin::tests::RunToEnd;

using Topic = std::shared_ptr<tavrin::AsyncTopic<int64_t>>;
using Feed = tavrin::Sequence<int64_t>;

Topic NewTopic() { return tavrin::NewAsyncTopic<int64_t>(kit::Background()); }

bool Canceled(const Received<int64_t>& m) {
  return !m && kit::Is(m.Err(), kit::ErrCanceled) &&
         m.Err().code() == std::errc::operation_canceled;
}
bool Closed(const Received<int64_t>& m) {
  return !m && kit::Is(m.Err(), tavrin::ErrTopicClosed) &&
         m.Err().code() == tavrin::Errc::topic_closed;
}

// Ten thousand coroutines on one io_context thread, each awaiting its own
// feed of one topic: each receives every message, in order, resumed on that
// thread, then the end of the feed.
TEST(AsioNext, TenThousandCoroutinesOnOneThreadEachReceiveEveryMessage) {
  constexpr int kCoroutines = 10000;
  constexpr int64_t kMessages = 20;
  ::asio::io_context io;
  Topic topic = NewTopic();
  std::vector<int64_t> received(kCoroutines, 0);
  std::vector<int> wrong(kCoroutines, 0);
  std::vector<char> ended(kCoroutines, 0);
  std::thread::id loop;  // written before, and read only on, the loop thread
  for (int i = 0; i < kCoroutines; ++i) {
    ::asio::co_spawn(
        io,
        [&, i, feed = topic->Feed()]() -> ::asio::awaitable<void> {
          for (;;) {
            Received<int64_t> m = co_await async_next(feed, ::asio::use_awaitable);
            if (std::this_thread::get_id() != loop) ++wrong[i];
            if (!m) {
              ended[i] = Closed(m);
              co_return;
            }
            if (*m != received[i]) ++wrong[i];
            ++received[i];
          }
        },
        ::asio::detached);
  }
  for (int64_t v = 0; v < kMessages; ++v) ASSERT_FALSE(topic->Publish(v));
  topic->Close();
  loop = std::this_thread::get_id();
  ASSERT_TRUE(RunToEnd(io)) << "the coroutines did not all end";
  for (int i = 0; i < kCoroutines; ++i) {
    ASSERT_EQ(received[i], kMessages) << "coroutine " << i;
    ASSERT_EQ(wrong[i], 0) << "coroutine " << i << ": out of order, off the loop, or inline";
    ASSERT_TRUE(ended[i]) << "coroutine " << i << " did not end with the topic's close";
  }
}

// A wait cancelled while it waits, each way asio cancels an operation: it
// ends canceled, takes no message, and the feed then gives every message.
TEST(AsioNext, ACancelledWaitEndsCanceledAndTakesNoMessage) {
  enum class Way { kOrTimer, kTerminal, kPartial, kTotal };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"|| with a steady_timer", Way::kOrTimer},
      {"signal, terminal", Way::kTerminal},
      {"signal, partial", Way::kPartial},
      {"signal, total", Way::kTotal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::asio::io_context io;
    Topic topic = NewTopic();
    Feed feed = topic->Feed();
    ::asio::cancellation_signal signal;
    std::optional<Received<int64_t>> first;
    std::vector<int64_t> after;
    bool timerWon = false;
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
          if (c.way == Way::kOrTimer) {
            using namespace ::asio::experimental::awaitable_operators;
            ::asio::steady_timer timer(io, std::chrono::milliseconds(1));
            std::variant<Received<int64_t>, std::monostate> r = co_await (
                async_next(feed, ::asio::use_awaitable) || timer.async_wait(::asio::use_awaitable));
            timerWon = r.index() == 1;
            if (r.index() == 0) first = std::move(std::get<0>(r));
          } else {
            first = co_await async_next(
                feed, ::asio::bind_cancellation_slot(signal.slot(), ::asio::use_awaitable));
          }
          while (Received<int64_t> m = co_await async_next(feed, ::asio::use_awaitable)) {
            after.push_back(*m);
          }
        },
        ::asio::detached);
    RunReady(io);  // the coroutine now waits for the feed
    switch (c.way) {
      case Way::kOrTimer:
        break;
      case Way::kTerminal:
        signal.emit(::asio::cancellation_type::terminal);
        break;
      case Way::kPartial:
        signal.emit(::asio::cancellation_type::partial);
        break;
      case Way::kTotal:
        signal.emit(::asio::cancellation_type::total);
        break;
    }
    // The cancelled wait has ended (or, with the timer, ends once it
    // fires); nothing was published, so nothing can have been taken.
    if (c.way == Way::kOrTimer) {
      while (!timerWon && !first && !io.stopped()) io.run_one_for(tavrin::tests::kPatience);
      EXPECT_TRUE(timerWon);
    } else {
      RunReady(io);
      ASSERT_TRUE(first.has_value()) << "the cancellation did not end the wait";
      EXPECT_TRUE(Canceled(*first)) << first->Err().message();
    }
    for (int64_t v = 1; v <= 3; ++v) ASSERT_FALSE(topic->Publish(v));
    topic->Close();
    ASSERT_TRUE(RunToEnd(io));
    EXPECT_EQ(after, (std::vector<int64_t>{1, 2, 3}));
  }
}

// Messages racing with cancellations: a publisher thread publishes while a
// second coroutine on the same loop keeps cancelling the consumer's waits.
// Every message is received exactly once, in order, whatever wins each race.
TEST(AsioNext, CancellationsRacingWithMessagesLoseNoMessage) {
  constexpr int64_t kMessages = 3000;
  ::asio::io_context io;
  Topic topic = NewTopic();
  Feed feed = topic->Feed();
  ::asio::cancellation_signal signal;
  std::vector<int64_t> got;
  int64_t cancelled = 0;
  bool done = false;
  Received<int64_t> last;
  ::asio::co_spawn(
      io,
      [&]() -> ::asio::awaitable<void> {
        for (;;) {
          Received<int64_t> m = co_await async_next(
              feed, ::asio::bind_cancellation_slot(signal.slot(), ::asio::use_awaitable));
          if (m) {
            got.push_back(*m);
          } else if (Canceled(m)) {
            ++cancelled;
          } else {
            last = std::move(m);
            break;
          }
        }
        done = true;
      },
      ::asio::detached);
  ::asio::co_spawn(
      io,
      [&]() -> ::asio::awaitable<void> {
        while (!done) {
          co_await ::asio::post(io, ::asio::use_awaitable);
          signal.emit(::asio::cancellation_type::terminal);
        }
      },
      ::asio::detached);
  std::thread publisher([&] {
    for (int64_t v = 0; v < kMessages; ++v) (void)topic->Publish(v);
    topic->Close();
  });
  const bool ended = RunToEnd(io);
  publisher.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(Closed(last)) << last.Err().message();
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages)) << cancelled << " waits were cancelled";
  for (int64_t v = 0; v < kMessages; ++v) ASSERT_EQ(got[static_cast<size_t>(v)], v);
  RecordProperty("cancelled_waits", std::to_string(cancelled));
}

// The topic closes (from another thread) while a coroutine waits: the wait
// ends with ErrTopicClosed, on the loop.
TEST(AsioNext, TheTopicClosingDuringAWaitEndsIt) {
  ::asio::io_context io;
  Topic topic = NewTopic();
  std::optional<Received<int64_t>> r;
  std::thread::id resumedOn;
  ::asio::co_spawn(
      io,
      [&, feed = topic->Feed()]() -> ::asio::awaitable<void> {
        r = co_await async_next(feed, ::asio::use_awaitable);
        resumedOn = std::this_thread::get_id();
      },
      ::asio::detached);
  RunReady(io);
  ASSERT_FALSE(r.has_value()) << "nothing was published: the wait must still be pending";
  std::thread closer([&] { topic->Close(); });
  closer.join();
  ASSERT_TRUE(RunToEnd(io));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(Closed(*r)) << r->Err().message();
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// The other completion tokens: deferred (launched later, or never) and
// callbacks (bound to the loop, started off it or on it, or unbound). Each
// gets the message, none is called inside the initiating call (not even
// when that call runs on the handler's own loop and the message is there),
// and a deferred operation never launched leaves the feed as it was.
TEST(AsioNext, DeferredAndCallbackForms) {
  enum class Form {
    kDeferredAwaited,
    kDeferredCallback,
    kDeferredNeverLaunched,
    kBound,
    kBoundStartedOnTheLoop,
    kUnbound
  };
  struct Case {
    const char* name;
    Form form;
    bool publishFirst;  // the message is there when the wait starts
  };
  const Case cases[] = {
      {"deferred, then co_await", Form::kDeferredAwaited, true},
      {"deferred, then a callback", Form::kDeferredCallback, false},
      {"deferred never launched", Form::kDeferredNeverLaunched, true},
      {"callback bound to the loop, message there", Form::kBound, true},
      {"callback bound to the loop, message later", Form::kBound, false},
      {"callback bound to the loop, started on it, message there", Form::kBoundStartedOnTheLoop,
       true},
      {"callback bound to the loop, started on it, message later", Form::kBoundStartedOnTheLoop,
       false},
      {"unbound callback, message there", Form::kUnbound, true},
      {"unbound callback, message later", Form::kUnbound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::asio::io_context io;
    Topic topic = NewTopic();
    Feed feed = topic->Feed();
    if (c.publishFirst) {
      ASSERT_FALSE(topic->Publish(7));
      // In the feed's buffer: the wait completes at once.
      ASSERT_TRUE(tavrin::tests::Eventually([&] { return topic->Stats().delivered == 1; }));
    }

    struct Seen {
      std::atomic<int> calls{0};
      std::atomic<bool> inside{false};
      std::atomic<bool> onLoop{false};
      std::optional<int64_t> value;  // written before `calls`, read after
    };
    auto seen = std::make_shared<Seen>();
    const std::thread::id main = std::this_thread::get_id();
    auto record = [seen, main](Received<int64_t> m) {
      if (m) seen->value = *m;
      seen->inside = insideInitiation;
      seen->onLoop = std::this_thread::get_id() == main;
      seen->calls.fetch_add(1, std::memory_order_release);
    };

    switch (c.form) {
      case Form::kDeferredAwaited: {
        auto op = async_next(feed, kDeferred);
        ::asio::co_spawn(
            io,
            [&, op = std::move(op)]() mutable -> ::asio::awaitable<void> {
              Received<int64_t> m = co_await std::move(op)(::asio::use_awaitable);
              record(std::move(m));
            },
            ::asio::detached);
        break;
      }
      case Form::kDeferredCallback: {
        auto op = async_next(feed, kDeferred);
        Initiating([&] { std::move(op)(::asio::bind_executor(io, record)); });
        break;
      }
      case Form::kDeferredNeverLaunched: {
        {
          auto op = async_next(feed, kDeferred);
        }
        // The feed was never claimed: the next wait takes the message.
        Initiating([&] { async_next(feed, ::asio::bind_executor(io, record)); });
        break;
      }
      case Form::kBound:
        Initiating([&] { async_next(feed, ::asio::bind_executor(io, record)); });
        break;
      case Form::kBoundStartedOnTheLoop:
        ::asio::post(
            io, [&] { Initiating([&] { async_next(feed, ::asio::bind_executor(io, record)); }); });
        break;
      case Form::kUnbound:
        Initiating([&] { async_next(feed, record); });
        break;
    }
    if (c.form != Form::kUnbound) {
      EXPECT_EQ(seen->calls.load(), 0) << "called before the loop ran";
    }
    if (!c.publishFirst) {
      RunReady(io);
      ASSERT_FALSE(topic->Publish(7));
    }
    if (c.form == Form::kUnbound) {
      ASSERT_TRUE(tavrin::tests::Eventually([&] { return seen->calls.load() > 0; }));
    } else {
      ASSERT_TRUE(RunToEnd(io));
      EXPECT_TRUE(seen->onLoop) << "not called on the loop";
    }
    EXPECT_EQ(seen->calls.load(std::memory_order_acquire), 1);
    EXPECT_EQ(seen->value, std::optional<int64_t>(7));
    EXPECT_FALSE(seen->inside) << "called inside the initiating call";
    topic->Close();
  }
}

// One wait of a feed at a time: a second while one is pending ends at once
// with ErrFeedBusy; the first still gets the message.
TEST(AsioNext, ASecondWaitOfTheSameFeedIsBusy) {
  ::asio::io_context io;
  Topic topic = NewTopic();
  Feed feed = topic->Feed();
  std::optional<Received<int64_t>> first, second;
  async_next(feed, ::asio::bind_executor(io, [&](Received<int64_t> m) { first = std::move(m); }));
  async_next(feed, ::asio::bind_executor(io, [&](Received<int64_t> m) { second = std::move(m); }));
  RunReady(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(kit::Is(second->Err(), tavrin::ErrFeedBusy)) << second->Err().message();
  EXPECT_EQ(second->Err().code(), tavrin::Errc::feed_busy);
  EXPECT_FALSE(first.has_value());
  ASSERT_FALSE(topic->Publish(5));
  topic->Close();
  ASSERT_TRUE(RunToEnd(io));
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(**first, 5);
}

// Coroutines on a strand of a loop run by several threads: every
// resumption is on the strand, and each coroutine gets every message.
TEST(AsioNext, CoroutinesOnAStrandResumeOnTheStrand) {
  constexpr int kCoroutines = 50;
  constexpr int64_t kMessages = 200;
  ::asio::io_context io;
  auto strand = ::asio::make_strand(io);
  Topic topic = NewTopic();
  std::atomic<int64_t> total{0};
  std::atomic<int> offStrand{0};
  std::atomic<int> endedClosed{0};
  for (int i = 0; i < kCoroutines; ++i) {
    ::asio::co_spawn(
        strand,
        [&, feed = topic->Feed()]() -> ::asio::awaitable<void> {
          int64_t expect = 0;
          for (;;) {
            Received<int64_t> m = co_await async_next(feed, ::asio::use_awaitable);
            if (!strand.running_in_this_thread()) ++offStrand;
            if (!m) {
              if (Closed(m)) ++endedClosed;
              co_return;
            }
            if (*m != expect++) ++offStrand;
            ++total;
          }
        },
        ::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { io.run_for(tavrin::tests::kRunPatience); });
  }
  for (int64_t v = 0; v < kMessages; ++v) ASSERT_FALSE(topic->Publish(v));
  topic->Close();
  for (std::thread& t : threads) t.join();  // the coroutines' waits are the loop's work
  EXPECT_EQ(total.load(), kCoroutines * kMessages);
  EXPECT_EQ(offStrand.load(), 0);
  EXPECT_EQ(endedClosed.load(), kCoroutines);
}

}  // namespace

namespace {

// An allocator that counts what it hands out, for the handler-allocator rule.
template <class T>
struct CountingAllocator {
  using value_type = T;
  std::atomic<int>* count;
  explicit CountingAllocator(std::atomic<int>* c) noexcept : count(c) {}
  template <class U>
  CountingAllocator(const CountingAllocator<U>& o) noexcept : count(o.count) {}
  T* allocate(std::size_t n) {
    count->fetch_add(1);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    count->fetch_sub(1);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountingAllocator<U>& o) const noexcept {
    return count == o.count;
  }
};

// The operation's record comes from the handler's associated allocator and
// is given back before the handler runs.
TEST(AsioNext, TheOperationUsesTheHandlersAllocator) {
  ::asio::io_context io;
  Topic topic = NewTopic();
  Feed feed = topic->Feed();
  std::atomic<int> live{0};
  int allocatedDuringTheWait = 0;
  int liveInTheHandler = -1;
  async_next(feed, ::asio::bind_executor(io, ::asio::bind_allocator(CountingAllocator<void>(&live),
                                                                    [&](Received<int64_t> m) {
                                                                      EXPECT_TRUE(m && *m == 3);
                                                                      liveInTheHandler =
                                                                          live.load();
                                                                    })));
  allocatedDuringTheWait = live.load();
  ASSERT_FALSE(topic->Publish(3));
  topic->Close();
  ASSERT_TRUE(RunToEnd(io));
  EXPECT_GT(allocatedDuringTheWait, 0);
  EXPECT_EQ(liveInTheHandler, 0);
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
