// The AsyncTopic example of the README, kept compiling and running.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <cstdint>
#include <cstdio>

int main() {
  namespace kit = tavrin::kit;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto ready = kit::Channel<kit::Empty>::Make(1);
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithOnSubscribe([ready](int64_t) { (void)ready.Send({}); }),
      tavrin::WithOnClose([drained] { (void)drained.Send({}); }));

  auto feed = topic->Feed();
  (void)ready.Recv();  // the feed's subscription is registered: nothing is missed
  kit::Go([topic] {
    for (int64_t i = 0; i < 5; ++i) {
      if (kit::Error err = topic->Publish(i)) {  // returns at once
        std::fprintf(stderr, "%s\n", err.message().data());
        return;
      }
    }
  });
  int64_t seen = 0;
  for (int64_t v : feed) {  // on this thread, in publishing order; break unsubscribes
    std::printf("got %lld\n", static_cast<long long>(v));
    if (++seen == 5) break;
  }

  cancel();                            // refuse new calls, deliver what was accepted,
  (void)drained.Recv();                // then onClose
  kit::Error err = topic->Publish(6);  // "async topic publish: topic is closed"
  return kit::Is(err, tavrin::ErrTopicClosed) && seen == 5 ? 0 : 1;
}
