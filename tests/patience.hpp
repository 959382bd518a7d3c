// Waits for the unit tests. Every wait is for something that must happen, and
// gives up only after kPatience, long enough never to be reached on a loaded
// machine when the code is right: so a bug fails the test instead of hanging
// it, and no test asserts on time. The waits poll with TryRecv and sleeps
// rather than with the kit's own multi-way wait or timers, which are among
// the things under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"

namespace tavrin::tests {

inline constexpr auto kPatience = std::chrono::seconds(10);

// How a wait looks again: kSleep sleeps a millisecond between looks;
// kYield only yields, for a wait that ends within microseconds and runs
// thousands of times in one test (a millisecond each would be the test's
// whole time).
enum class Poll { kSleep, kYield };

// Polls `pred` until it holds (true) or kPatience has passed (false).
template <class P>
bool Eventually(P pred, Poll poll = Poll::kSleep) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (poll == Poll::kYield) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// The next value of `ch`, or none if none came within kPatience (or `ch` was
// closed and drained).
template <class T>
std::optional<T> RecvWithin(const kit::Channel<T>& ch) {
  std::optional<T> v;
  bool closed = false;
  Eventually([&] { return (v = ch.TryRecv(&closed)).has_value() || closed; });
  return v;
}

// Whether `ch` (which nobody sends on) was closed within kPatience.
inline bool ClosedWithin(const kit::Channel<kit::Empty>& ch, Poll poll = Poll::kSleep) {
  bool closed = false;
  Eventually([&] { return !ch.TryRecv(&closed) && closed; }, poll);
  return closed;
}

// Runs `fn` as a task and reports whether it returned within kPatience, so a
// deadlock fails the test instead of hanging it. `fn` must own what it
// touches: if it never returns it is left behind.
inline bool FinishesWithin(std::function<void()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  kit::Go([st, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  return st->cv.wait_for(lock, kPatience, [&] { return st->done; });
}

// Closes an AsyncTopic and waits up to kPatience for its drain (onClose has
// returned); false if it did not drain by then.
template <class Topic>
bool CloseAndDrain(Topic& topic) {
  topic->Close();
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), kPatience);
  const bool drained = !topic->WaitDrained(ctx);
  cancel();
  return drained;
}

}  // namespace tavrin::tests
