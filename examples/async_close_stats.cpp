// The README's close-and-statistics example, kept compiling and running: a
// large message passed by reference, a topic closed directly and waited for,
// and its counters read back.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

namespace kit = tavrin::kit;

struct Frame {
  std::array<unsigned char, 16 << 20> pixels;  // 16 MiB: twice a thread's stack
};

int main() {
  auto topic = tavrin::NewAsyncTopic<Frame>(kit::Background());
  (void)topic->Subscribe([](const Frame& f) {  // reads the one stored frame
    return f.pixels[0] == 42;
  });
  auto frame = std::make_unique<Frame>();
  frame->pixels.fill(42);
  for (int i = 0; i < 3; ++i) (void)topic->Publish(*frame);  // one copy each, onto the heap

  topic->Close();  // refuse new calls, deliver the rest, then onClose
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::seconds(10));
  if (tavrin::Error err = topic->WaitDrained(ctx)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.message().size()), err.message().data());
    return 1;
  }
  cancel();
  tavrin::TopicStats s = topic->Stats();
  std::printf("published %llu, delivered %llu, pending %lld, dropped %llu\n",
              static_cast<unsigned long long>(s.published),
              static_cast<unsigned long long>(s.delivered), static_cast<long long>(s.pending),
              static_cast<unsigned long long>(s.dropped.Total()));
  return s.published == 3 && s.delivered == 3 && s.drained ? 0 : 1;
}
