// The README's asio example, kept compiling and running (the README's block
// is checked to be this code, tools/doc-snippets): on one io_context thread,
// a coroutine publishes with async_publish (waiting for room under
// WithMaxPending, without holding the thread), another awaits a feed with
// async_next, and a lane subscriber runs on a strand of the same loop.
#include <tavrin/asio.hpp>
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <asio.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kit = tavrin::kit;

struct Price {
  int64_t cents;
};

int main() {
  constexpr int64_t kPrices = 1000;
  ::asio::io_context io;
  auto strand = ::asio::make_strand(io);
  auto prices = tavrin::NewAsyncTopic<Price>(kit::Background(), tavrin::WithMaxPending(16));

  // A subscriber whose calls run on the strand, one at a time, in order.
  int64_t onStrand = 0;
  (void)prices->Subscribe([&onStrand](const Price&) { return ++onStrand, true; },
                          tavrin::WithLane().On(tavrin::asio::On(strand)));

  // A consumer coroutine: each co_await holds no thread; the loop ends with the feed.
  int64_t sum = 0;
  ::asio::co_spawn(
      io,
      [&sum, feed = prices->Feed()]() -> ::asio::awaitable<void> {
        while (auto m = co_await tavrin::asio::async_next(feed, ::asio::use_awaitable)) {
          sum += m->cents;
        }
      },
      ::asio::detached);

  // A producer coroutine: at the limit, async_publish waits for room.
  ::asio::co_spawn(
      io,
      [prices]() -> ::asio::awaitable<void> {
        for (int64_t i = 1; i <= kPrices; ++i) {
          tavrin::Error e =
              co_await tavrin::asio::async_publish(prices, Price{i}, ::asio::use_awaitable);
          if (e) std::printf("publish: %s\n", std::string(e.message()).c_str());
        }
        prices->Close();  // the feed ends once everything was delivered
      },
      ::asio::detached);

  io.run();  // returns once the consumer has seen the feed end
  std::printf("consumer sum %lld, strand subscriber %lld calls\n", static_cast<long long>(sum),
              static_cast<long long>(onStrand));
  return sum == kPrices * (kPrices + 1) / 2 && onStrand == kPrices ? 0 : 1;
}
