// Support for the asio component's tests: running an io_context to its end
// with a bound (so a bug fails the test instead of hanging it), the
// deferred token of the asio at hand, and a mark of the initiating call, to
// catch a handler called inside it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/version.hpp>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#if ASIO_VERSION >= 102400
#include <asio/deferred.hpp>
#else
#include <asio/experimental/deferred.hpp>
#endif

#include "tests/patience.hpp"

namespace tavrin::tests {

// Generous: ten thousand coroutines under ThreadSanitizer on a loaded
// machine finish in a small part of it when the code is right.
inline constexpr auto kRunPatience = std::chrono::seconds(120);

#if ASIO_VERSION >= 102400
inline constexpr auto& kDeferred = ::asio::deferred;
#else
inline constexpr auto& kDeferred = ::asio::experimental::deferred;
#endif

// Runs `io` on this thread until it runs out of work (true), or gives up
// after kRunPatience (false).
inline bool RunToEnd(::asio::io_context& io) {
  io.restart();
  io.run_for(kRunPatience);
  return io.stopped();
}

// Runs what is ready on `io` now (its coroutines up to their next wait on
// something outside the loop), on this thread.
inline void RunReady(::asio::io_context& io) {
  io.restart();
  io.poll();
}

// True on a thread while it is inside an initiating call made through
// Initiating: a handler that sees it set was called inside that call.
inline thread_local bool insideInitiation = false;

template <class F>
decltype(auto) Initiating(F&& f) {
  insideInitiation = true;
  struct Reset {
    ~Reset() { insideInitiation = false; }
  } reset;
  return std::forward<F>(f)();
}

// Threads that run an io_context until Join (a work guard keeps it running
// while idle).
class LoopThreads {
 public:
  LoopThreads(::asio::io_context& io, int n) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // A test that failed before its Join stops the loop instead of waiting
  // for what may never end.
  ~LoopThreads() {
    io_.stop();
    join();
  }
  // Lets the threads return once the loop runs out of work.
  void Join() {
    work_.reset();
    join();
  }
  bool Runs(std::thread::id id) const {
    for (const std::thread& t : threads_) {
      if (t.get_id() == id) return true;
    }
    return false;
  }

 private:
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  ::asio::io_context& io_;
  ::asio::executor_work_guard<::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::tests
