// The subscription-handle example of the README, kept compiling and running
// (the README's block is checked to be this code, tools/doc-snippets):
// an owner subscribes with Connect and leaves from outside its callback,
// after which it may destroy what the callback captured.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace kit = tavrin::kit;

// Counts what it receives while it is subscribed.
class Counter {
 public:
  explicit Counter(tavrin::AsyncTopic<int64_t>& topic) {
    auto [sub, err] = topic.Connect([this](int64_t) {
      ++count_;
      return true;
    });
    sub_ = std::move(sub);  // empty if err
  }
  // The handle's destructor unsubscribes before count_ goes: once it has
  // returned the callback is not running and never runs again.
  ~Counter() = default;
  int64_t count() const { return count_.load(); }

 private:
  std::atomic<int64_t> count_{0};
  tavrin::Subscription sub_;  // destroyed first: unsubscribes
};

int main() {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<int64_t>(
      ctx, tavrin::WithOnClose([drained] { (void)drained.Send({}); }));
  auto counter = std::make_unique<Counter>(*topic);
  for (int64_t i = 0; i < 1000; ++i)
    (void)topic->Publish(i);  // delivered, or not, in any case safe
  counter.reset();            // leaves the topic: safe while messages are still being delivered
  for (int64_t i = 0; i < 1000; ++i) (void)topic->Publish(i);
  cancel();
  (void)drained.Recv();
  std::puts("ok");
  return 0;
}
