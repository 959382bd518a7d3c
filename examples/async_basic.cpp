// The AsyncTopic example of the README, kept compiling and running (the
// README's block is checked to be this code, tools/doc-snippets).
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <cstdint>
#include <iostream>

int main() {
  namespace kit = tavrin::kit;
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto ready = kit::Channel<kit::Empty>::Make(1);
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithOnSubscribe([ready](int64_t) { (void)ready.Send({}); }),
      tavrin::WithOnClose([drained] { (void)drained.Send({}); }));

  auto feed = topic->Feed();
  (void)ready.Recv();  // subscribed: publish from now on
  kit::Go([topic] {
    for (int64_t i = 0; i < 5; ++i) {
      if (kit::Error err = topic->Publish(i)) return;  // refused once closed
    }
  });
  for (int64_t v : feed) {  // on this thread, in publishing order
    if (v == 4) break;      // break ends the subscription
  }
  cancel();                                            // refuse new calls, deliver the rest,
  (void)drained.Recv();                                // then onClose
  kit::Is(topic->Publish(6), tavrin::ErrTopicClosed);  // true

  kit::Error err = topic->Publish(7);
  std::cout << err << '\n';  // async topic publish: topic is closed
  return kit::Is(err, tavrin::ErrTopicClosed) ? 0 : 1;
}
