// One translation unit that uses an AsyncTopic the way a service does: make
// a topic, subscribe, publish, close. bench/extras.py compiles it at -O2
// against asio_channel.cpp, the same program over asio's concurrent_channel.
#include <cstdint>
#include <cstdio>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

int main() {
  auto topic = tavrin::NewAsyncTopic<int64_t>(tavrin::kit::Background());
  int64_t sum = 0;
  (void)topic->Subscribe([&sum](int64_t v) {
    sum += v;
    return true;
  });
  for (int64_t i = 0; i < 100; ++i) (void)topic->Publish(i);
  topic->Close();
  (void)topic->WaitDrained(tavrin::kit::Background());
  std::printf("%lld\n", static_cast<long long>(sum));
  return 0;
}
