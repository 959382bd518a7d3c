// Coroutine support for the tests of the awaitables: a detached coroutine
// that records how it ended, one whose frame the test owns (to destroy it
// while suspended), and a one-thread event loop to resume them on.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/patience.hpp"

#include "tavrin/executor.hpp"

namespace tavrin::tests {

// Detached: starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Held: starts at once; its frame lives until the Held is destroyed, which
// may be while it is suspended.
class Held {
 public:
  struct promise_type {
    bool finished = false;
    Held get_return_object() noexcept {
      return Held(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept {
      finished = true;
      return {};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  explicit Held(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  Held(Held&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Held& operator=(Held&&) = delete;
  ~Held() { Destroy(); }
  bool Finished() const noexcept { return h_ && h_.promise().finished; }
  void Destroy() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

 private:
  std::coroutine_handle<promise_type> h_;
};

// Loop: a one-thread event loop. Post queues a callable from any thread;
// Run runs what is queued on the calling thread until `done()` holds
// (false if it did not within kPatience).
class Loop {
 public:
  Executor Exec() {
    return [this](std::function<void()> f) { Post(std::move(f)); };
  }
  void Post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(f));
    ++posted_;
  }
  // Runs what is queued now, and returns how many it ran.
  std::size_t RunReady() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(q_);
    }
    for (auto& f : batch) f();
    return batch.size();
  }
  template <class P>
  bool RunUntil(P done) {
    return Eventually(
        [&] {
          RunReady();
          return done();
        },
        Poll::kYield);
  }
  std::size_t Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  std::size_t posted_ = 0;
};

}  // namespace tavrin::tests
