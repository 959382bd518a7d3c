// tavrin::asio::async_publish on a real io_context: waiting for room at a
// WithMaxPending limit without holding the loop, each way such a wait ends
// without publishing (cancellation, the close), and the completion tokens:
// use_awaitable, deferred, callbacks.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tests/asio/support.hpp"
#include "tests/patience.hpp"

#include "tavrin/asio.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::Error;
using tavrin::asio::async_publish;
using tavrin::tests::Initiating;
using tavrin::tests::insideInitiation;
using tavrin::tests::kDeferred;
using tavrin::tests::RecvWithin;
using tavrin::tests::RunReady;
using tavrin::tests::RunToEnd;

using Topic = std::shared_ptr<tavrin::AsyncTopic<int64_t>>;

// A topic with room for one pending message whose one subscriber reports
// every message on `delivered` and holds the delivery task on message 0
// until `release` is closed; filled: 0 in delivery, 1 pending.
struct FullTopic {
  kit::Channel<kit::Empty> release = kit::Channel<kit::Empty>::Make(0);
  kit::Channel<int64_t> delivered = kit::Channel<int64_t>::Make(64);
  Topic topic = tavrin::NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithMaxPending(1));

  FullTopic() {
    EXPECT_FALSE(topic->Subscribe([release = release, delivered = delivered](int64_t v) {
      (void)delivered.Send(v);
      if (v == 0) (void)release.Recv();
      return true;
    }));
    EXPECT_FALSE(topic->Publish(0));
    EXPECT_EQ(RecvWithin(delivered), std::optional<int64_t>(0));  // 0 holds the delivery task
    EXPECT_FALSE(topic->Publish(1));                              // 1 waits: full
    EXPECT_TRUE(kit::Is(topic->Publish(99), tavrin::ErrTopicFull));
  }
  ~FullTopic() {
    (void)release.Close();
    topic->Close();
  }
  void Release() { (void)release.Close(); }
  // Everything the subscriber got after 0, once the topic has drained.
  std::vector<int64_t> DeliveredByTheDrain() {
    std::vector<int64_t> out;
    if (!tavrin::tests::CloseAndDrain(topic)) return {-1};
    while (std::optional<int64_t> v = delivered.TryRecv()) out.push_back(*v);
    return out;
  }
  // What the subscriber gets after 0, up to and including `last`.
  std::vector<int64_t> DeliveredUpTo(int64_t last) {
    std::vector<int64_t> out;
    while (std::optional<int64_t> v = RecvWithin(delivered)) {
      out.push_back(*v);
      if (*v == last) break;
    }
    return out;
  }
};

// At the limit a coroutine's publish waits, and the loop goes on (the wait
// holds no thread); once the delivery task makes room it is accepted, in
// order after what was pending.
TEST(AsioPublish, WaitsAtTheLimitUntilRoomComes) {
  ::asio::io_context io;
  FullTopic full;
  std::optional<Error> result;
  bool loopRan = false;
  ::asio::co_spawn(
      io,
      [&]() -> ::asio::awaitable<void> {
        result = co_await async_publish(full.topic, int64_t{2}, ::asio::use_awaitable);
      },
      ::asio::detached);
  ::asio::co_spawn(
      io,
      [&]() -> ::asio::awaitable<void> {
        loopRan = true;
        co_return;
      },
      ::asio::detached);
  RunReady(io);
  EXPECT_TRUE(loopRan);
  ASSERT_FALSE(result.has_value()) << "accepted while the topic was full";
  full.Release();
  ASSERT_TRUE(RunToEnd(io));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(full.DeliveredUpTo(2), (std::vector<int64_t>{1, 2}));
}

// Each way a wait at the limit ends without publishing: its error, and the
// message never reaches the subscriber (what is published after it does).
TEST(AsioPublish, AWaitAtTheLimitThatEndsPublishesNothing) {
  enum class Way { kSignal, kOrTimer, kClose };
  struct Case {
    const char* name;
    Way way;
    const Error& want;
    std::error_condition code;
  };
  const Case cases[] = {
      {"cancellation_signal", Way::kSignal, kit::ErrCanceled, std::errc::operation_canceled},
      {"|| with a steady_timer", Way::kOrTimer, kit::ErrCanceled, std::errc::operation_canceled},
      {"the topic closes", Way::kClose, tavrin::ErrTopicClosed,
       tavrin::make_error_code(tavrin::Errc::topic_closed).default_error_condition()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::asio::io_context io;
    FullTopic full;
    ::asio::cancellation_signal signal;
    std::optional<Error> result;
    bool timerWon = false;
    ::asio::co_spawn(
        io,
        [&]() -> ::asio::awaitable<void> {
          if (c.way == Way::kOrTimer) {
            using namespace ::asio::experimental::awaitable_operators;
            ::asio::steady_timer timer(io, std::chrono::milliseconds(1));
            std::variant<Error, std::monostate> r =
                co_await (async_publish(full.topic, int64_t{2}, ::asio::use_awaitable) ||
                          timer.async_wait(::asio::use_awaitable));
            timerWon = r.index() == 1;
            if (r.index() == 0) result = std::get<0>(r);
          } else {
            result = co_await async_publish(
                full.topic, int64_t{2},
                ::asio::bind_cancellation_slot(signal.slot(), ::asio::use_awaitable));
          }
        },
        ::asio::detached);
    RunReady(io);
    ASSERT_FALSE(result.has_value());
    if (c.way == Way::kSignal) signal.emit(::asio::cancellation_type::terminal);
    if (c.way == Way::kClose) {
      std::thread closer([&] { full.topic->Close(); });
      closer.join();
    }
    ASSERT_TRUE(RunToEnd(io));
    if (c.way == Way::kOrTimer) {
      EXPECT_TRUE(timerWon);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(kit::Is(*result, c.want)) << result->message();
      EXPECT_EQ(result->code(), c.code);
    }
    full.Release();
    if (c.way == Way::kClose) {
      // What was accepted is still delivered; 2 never was.
      EXPECT_EQ(full.DeliveredByTheDrain(), (std::vector<int64_t>{1}));
    } else {
      ASSERT_FALSE(full.topic->PublishWait(kit::Background(), 3));  // 1 may still be pending
      EXPECT_EQ(full.DeliveredUpTo(3), (std::vector<int64_t>{1, 3}));
    }
  }
}

// With room, each token: accepted, the handler on its executor and never
// inside the initiating call; a deferred publish never launched publishes
// nothing; a closed topic refuses.
TEST(AsioPublish, CompletionTokens) {
  enum class Form { kAwaitable, kDeferredLaunched, kDeferredNeverLaunched, kBound, kUnbound };
  struct Case {
    const char* name;
    Form form;
    bool closed;
    bool byReference = false;  // async_publish(*topic, ...) rather than the shared_ptr
  };
  const Case cases[] = {
      {"use_awaitable", Form::kAwaitable, false},
      {"use_awaitable, closed topic", Form::kAwaitable, true},
      {"use_awaitable, the topic by reference", Form::kAwaitable, false, true},
      {"deferred, launched", Form::kDeferredLaunched, false},
      {"deferred, launched, the topic by reference", Form::kDeferredLaunched, false, true},
      {"deferred, never launched", Form::kDeferredNeverLaunched, false},
      {"callback bound to the loop", Form::kBound, false},
      {"callback bound to the loop, closed topic", Form::kBound, true},
      {"callback bound to the loop, closed topic by reference", Form::kBound, true, true},
      {"unbound callback", Form::kUnbound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::asio::io_context io;
    auto delivered = kit::Channel<int64_t>::Make(8);
    Topic topic = tavrin::NewAsyncTopic<int64_t>(kit::Background());
    ASSERT_FALSE(topic->Subscribe([delivered](int64_t v) { return !delivered.Send(v); }));
    if (c.closed) topic->Close();

    struct Seen {
      std::atomic<int> calls{0};
      std::atomic<bool> inside{false};
      std::atomic<bool> onLoop{false};
      Error err;  // written before `calls`, read after
    };
    auto seen = std::make_shared<Seen>();
    const std::thread::id main = std::this_thread::get_id();
    auto record = [seen, main](Error e) {
      seen->err = std::move(e);
      seen->inside = insideInitiation;
      seen->onLoop = std::this_thread::get_id() == main;
      seen->calls.fetch_add(1, std::memory_order_release);
    };
    // Both forms of the call, by the case.
    auto publish = [&](int64_t v, auto&& token) {
      return c.byReference ? async_publish(*topic, v, std::forward<decltype(token)>(token))
                           : async_publish(topic, v, std::forward<decltype(token)>(token));
    };
    switch (c.form) {
      case Form::kAwaitable:
        ::asio::co_spawn(
            io,
            [&]() -> ::asio::awaitable<void> {
              record(co_await publish(7, ::asio::use_awaitable));
            },
            ::asio::detached);
        break;
      case Form::kDeferredLaunched: {
        auto op = publish(7, kDeferred);
        ASSERT_TRUE(topic->Publish(6) == Error());  // 6 goes first: 7 is not published yet
        Initiating([&] { std::move(op)(::asio::bind_executor(io, record)); });
        break;
      }
      case Form::kDeferredNeverLaunched: {
        {
          auto op = async_publish(topic, int64_t{5}, kDeferred);
        }
        Initiating([&] { async_publish(topic, int64_t{7}, ::asio::bind_executor(io, record)); });
        break;
      }
      case Form::kBound:
        Initiating([&] { publish(7, ::asio::bind_executor(io, record)); });
        break;
      case Form::kUnbound:
        Initiating([&] { async_publish(topic, int64_t{7}, record); });
        break;
    }
    if (c.form == Form::kUnbound) {
      ASSERT_TRUE(tavrin::tests::Eventually([&] { return seen->calls.load() > 0; }));
    } else {
      EXPECT_EQ(seen->calls.load(), 0) << "called before the loop ran";
      ASSERT_TRUE(RunToEnd(io));
      EXPECT_TRUE(seen->onLoop) << "not called on the loop";
    }
    EXPECT_EQ(seen->calls.load(std::memory_order_acquire), 1);
    EXPECT_FALSE(seen->inside) << "called inside the initiating call";
    if (c.closed) {
      EXPECT_TRUE(kit::Is(seen->err, tavrin::ErrTopicClosed)) << seen->err.message();
      continue;
    }
    EXPECT_FALSE(seen->err) << seen->err.message();
    if (c.form == Form::kDeferredLaunched) {
      EXPECT_EQ(RecvWithin(delivered), std::optional<int64_t>(6));
    }
    EXPECT_EQ(RecvWithin(delivered), std::optional<int64_t>(7));
    ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic));
    EXPECT_FALSE(delivered.TryRecv().has_value())
        << "a deferred publish never launched was published";
  }
}

// A message type that can only move is moved into the operation and
// delivered.
TEST(AsioPublish, AMoveOnlyMessageIsMovedThrough) {
  ::asio::io_context io;
  auto topic = tavrin::NewAsyncTopic<std::unique_ptr<int>>(kit::Background());
  auto got = kit::Channel<int>::Make(1);
  ASSERT_FALSE(topic->Subscribe([got](const std::unique_ptr<int>& p) { return !got.Send(*p); }));
  std::optional<Error> result;
  ::asio::co_spawn(
      io,
      [&]() -> ::asio::awaitable<void> {
        result = co_await async_publish(topic, std::make_unique<int>(42), ::asio::use_awaitable);
      },
      ::asio::detached);
  ASSERT_TRUE(RunToEnd(io));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(RecvWithin(got), std::optional<int>(42));
  topic->Close();
}

}  // namespace
