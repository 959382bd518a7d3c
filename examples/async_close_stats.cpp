// The README's close-and-statistics example, kept compiling and running (the
// README's block is checked to be this code, tools/doc-snippets): a large
// message passed by reference, a topic closed directly and waited for, and
// its counters read back.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>

namespace kit = tavrin::kit;

struct Frame {
  std::array<unsigned char, 16 << 20> pixels;
};  // 16 MiB: twice a thread's stack

int main() {
  auto frame = std::make_unique<Frame>();
  frame->pixels.fill(42);

  auto topic = tavrin::NewAsyncTopic<Frame>(kit::Background());
  (void)topic->Subscribe(
      [](const Frame& f) { return f.pixels[0] == 42; });  // reads the one stored frame
  (void)topic->Publish(*frame);                           // one copy, onto the heap
  topic->Close();  // refuse new calls, deliver the rest, then onClose
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::seconds(10));
  if (tavrin::Error err = topic->WaitDrained(ctx)) { /* still draining after 10 s */
  }
  tavrin::TopicStats s = topic->Stats();  // published, delivered, pending, dropped, ...

  cancel();
  std::printf("published %llu, delivered %llu, pending %lld, dropped %llu\n",
              static_cast<unsigned long long>(s.published),
              static_cast<unsigned long long>(s.delivered), static_cast<long long>(s.pending),
              static_cast<unsigned long long>(s.dropped.Total()));
  return s.published == 1 && s.delivered == 1 && s.drained ? 0 : 1;
}
