// The program of async_topic.cpp over asio's concurrent_channel: a channel,
// a coroutine on an io_context thread that receives and sums the messages
// the main thread sends. bench/extras.py compiles both at -O2 and compares
// their times.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <thread>

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int64_t)>;

int main() {
  asio::io_context io;
  Channel channel(io, 1024);
  int64_t sum = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int64_t i = 0; i < 100; ++i) {
          asio::error_code ec;
          const int64_t v =
              co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          sum += v;
        }
      },
      asio::detached);
  std::thread loop([&io] { io.run(); });
  for (int64_t i = 0; i < 100; ++i) (void)channel.try_send(asio::error_code{}, i);
  loop.join();
  std::printf("%lld\n", static_cast<long long>(sum));
  return 0;
}
