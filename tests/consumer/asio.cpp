// A user's program over tavrin's asio component, built by tools/package-test
// with strict warnings as errors against the target tavrin::asio alone: that
// target must bring asio (its headers, and the threads it needs). Exits 0
// only when a consumer on an io_context received, through async_next, what
// was published through async_publish, and the feed then ended. Callbacks,
// not coroutines: asio 1.22 sees no coroutine support in clang with
// libstdc++, and this program is built with both compilers.
#include <tavrin/asio.hpp>
#include <tavrin/async.hpp>

#include <asio.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>

int main() {
  ::asio::io_context io;
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  tavrin::Sequence<int64_t> feed = topic->Feed();
  int64_t sum = 0;
  bool ended = false;
  std::function<void(tavrin::Received<int64_t>)> next = [&](tavrin::Received<int64_t> m) {
    if (!m) {
      ended = tavrin::kit::Is(m.Err(), tavrin::ErrTopicClosed);
      return;
    }
    sum += *m;
    tavrin::asio::async_next(feed, ::asio::bind_executor(io, next));
  };
  tavrin::asio::async_next(feed, ::asio::bind_executor(io, next));
  int published = 0;
  for (int64_t v = 1; v <= 3; ++v) {
    tavrin::asio::async_publish(topic, v, ::asio::bind_executor(io, [&](tavrin::Error e) {
                                  if (!e && ++published == 3) topic->Close();
                                }));
  }
  io.run();
  const bool ok = sum == 6 && ended && published == 3;
  std::printf("consumer_asio: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
