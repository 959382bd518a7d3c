// An asynchronous alternative built on asio (Debian's libasio-dev): the
// topic a team already on asio would write. Publishers hand each message to
// an `asio::experimental::concurrent_channel` (a mutex-guarded buffer), and
// one coroutine on an io_context thread of its own receives them and calls
// the subscribers, taking whatever is buffered with `try_receive` before it
// suspends in `async_receive`. Publish = one `try_send`; only a full buffer
// makes the publisher wait (an `async_send` completed through a future),
// and the buffer holds more than the end-to-end harness ever has in flight,
// so there it never waits, like the other alternatives.
//
// Keeps tavrin's subscriber semantics as the alternatives of baselines.hpp
// do: a subscriber returning false gets nothing after that call, survivors
// keep their order, and new subscribers are picked up before the next
// message. Used where the asio component is built (TAVRIN_BENCH_ASIO).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "baselines.hpp"

namespace tavrin_bench {

class AsioChannelTopic {
 public:
  AsioChannelTopic() : channel_(io_, kCapacity) {
    ::asio::co_spawn(io_, consume(), ::asio::detached);
    consumer_ = std::thread([this] { io_.run(); });
  }
  AsioChannelTopic(const AsioChannelTopic&) = delete;
  AsioChannelTopic& operator=(const AsioChannelTopic&) = delete;
  ~AsioChannelTopic() { Close(); }

  void Subscribe(Sub fn) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(fn));
    hasIncoming_.store(true, std::memory_order_release);
  }

  // Never publish kStop: it is the close's marker.
  void Publish(int64_t msg) {
    if (!channel_.try_send(::asio::error_code{}, msg)) {
      channel_.async_send(::asio::error_code{}, msg, ::asio::use_future).get();
    }
  }

  // Close delivers everything published so far, then stops the consumer:
  // the marker goes through the one first-in first-out buffer behind every
  // message published before it.
  void Close() {
    if (!closing_.exchange(true)) Publish(kStop);
    if (consumer_.joinable()) consumer_.join();
  }

 private:
  using Channel = ::asio::experimental::concurrent_channel<void(::asio::error_code, int64_t)>;
  static constexpr int64_t kStop = std::numeric_limits<int64_t>::min();
  static constexpr std::size_t kCapacity = 65536;

  ::asio::awaitable<void> consume() {
    std::vector<Sub> subscribers;  // the consumer's own
    bool stop = false;
    auto deliver = [&](int64_t msg) {
      if (msg == kStop) {
        stop = true;
        return;
      }
      if (hasIncoming_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        for (Sub& s : incoming_) subscribers.push_back(std::move(s));
        incoming_.clear();
        hasIncoming_.store(false, std::memory_order_relaxed);
      }
      std::erase_if(subscribers, [msg](Sub& s) { return !s(msg); });
    };
    while (!stop) {
      while (!stop &&
             channel_.try_receive([&](::asio::error_code, int64_t msg) { deliver(msg); })) {
      }
      if (stop) break;
      ::asio::error_code ec;
      const int64_t msg =
          co_await channel_.async_receive(::asio::redirect_error(::asio::use_awaitable, ec));
      if (ec) break;
      deliver(msg);
    }
  }

  ::asio::io_context io_;
  Channel channel_;
  std::mutex mu_;
  std::vector<Sub> incoming_;
  std::atomic<bool> hasIncoming_{false};
  std::atomic<bool> closing_{false};
  std::thread consumer_;  // started last, once everything above exists
};

}  // namespace tavrin_bench
