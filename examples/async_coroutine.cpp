// The README's coroutine example, kept compiling and running (the README's
// block is checked to be this code, tools/doc-snippets): a coroutine awaits
// a Feed, another publishes at a WithMaxPending limit, and both wait on a
// one-thread event loop without a thread of their own.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>

#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace kit = tavrin::kit;

// The smallest coroutine type: starts at once, frees itself at its end (an
// application would use its framework's task type).
struct Task {
  struct promise_type {
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// A one-thread event loop: Post queues, RunUntil runs what is queued.
class Loop {
 public:
  tavrin::Executor Exec() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(f));
    };
  }
  template <class Done>
  void RunUntil(Done done) {
    while (!done()) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(q_);
      }
      for (auto& f : batch) f();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
};

int64_t sum = 0;
bool consumed = false;
bool published = false;

Task consume(tavrin::Sequence<int64_t> feed, tavrin::Executor loop) {
  while (auto m = co_await feed.Next().ResumeOn(loop)) {  // no thread waits meanwhile
    sum += *m;
  }
  consumed = true;  // the topic drained: m.Err() wraps ErrTopicClosed
}

Task produce(std::shared_ptr<tavrin::AsyncTopic<int64_t>> topic, tavrin::Executor loop) {
  for (int64_t i = 1; i <= 100; ++i) {
    if (kit::Error err = co_await topic->PublishAsync(i).ResumeOn(loop)) co_return;
  }
  topic->Close();
  (void)co_await topic->WhenDrained().ResumeOn(loop);
  published = true;
}

int main() {
  Loop loop;
  auto topic = tavrin::NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithMaxPending(8));
  consume(topic->Feed(), loop.Exec());
  produce(topic, loop.Exec());
  loop.RunUntil([] { return consumed && published; });
  std::printf("sum %lld\n", static_cast<long long>(sum));
  return sum == 5050 ? 0 : 1;
}
