// One-shot timers and sleeping.
//
//   kit::Timer t = kit::NewTimer(std::chrono::seconds(1));
//   kit::Select(kit::OnRecv(values, ...), kit::OnRecv(t.C(), ...));
//   t.Stop();
//
// A timer fires once after its duration: its channel (capacity 1) then holds
// one value, the time it fired. Stop prevents a firing that has not happened
// yet. All timers share one process-wide timer thread, started on first use
// and never stopped; no thread is made per timer. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"

namespace tavrin::kit {

using Clock = std::chrono::steady_clock;

namespace internal {

struct TimerState {
  enum : uint32_t { kArmed, kFired, kStopped };
  std::atomic<uint32_t> status{kArmed};
  Channel<Clock::time_point> ch;
  std::function<void()> fn;  // AfterFunc: started as a task instead of a send

  bool fire() {
    uint32_t expected = kArmed;
    if (!status.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) return false;
    if (fn) {
      Go(std::move(fn));
    } else {
      (void)ch.TrySend(Clock::now());
    }
    return true;
  }
};

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // never destroyed: its thread outlives main
    return *s;
  }

  void add(Clock::time_point when, std::shared_ptr<TimerState> st) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    bool earliest = heap_.empty() || when < heap_.top().when;
    heap_.push(Entry{when, seq_++, std::move(st)});
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    std::shared_ptr<TimerState> st;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto st = heap_.top().st;
      heap_.pop();
      lock.unlock();
      st->fire();
      st.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace internal

class Timer {
 public:
  Timer() = default;

  // C returns the channel that receives the firing time.
  const Channel<Clock::time_point>& C() const { return s_->ch; }

  // Stop prevents the timer from firing. Returns true if it did, false if
  // the timer had already fired or been stopped. Does not drain C().
  bool Stop() const {
    if (!s_) return false;
    uint32_t expected = internal::TimerState::kArmed;
    return s_->status.compare_exchange_strong(expected, internal::TimerState::kStopped,
                                              std::memory_order_acq_rel);
  }

  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  friend Timer NewTimer(Clock::duration d);
  template <class F>
  friend Timer AfterFunc(Clock::duration d, F&& fn);

  std::shared_ptr<internal::TimerState> s_;
};

// NewTimer returns a timer that fires once after `d`.
inline Timer NewTimer(Clock::duration d) {
  Timer t;
  t.s_ = std::make_shared<internal::TimerState>();
  t.s_->ch = Channel<Clock::time_point>::Make(1);
  internal::TimerService::Get().add(Clock::now() + d, t.s_);
  return t;
}

// AfterFunc returns a timer that, once after `d`, starts `fn` as a task
// (unless stopped first). Its C() is nil.
template <class F>
Timer AfterFunc(Clock::duration d, F&& fn) {
  Timer t;
  t.s_ = std::make_shared<internal::TimerState>();
  t.s_->fn = std::function<void()>(std::forward<F>(fn));
  internal::TimerService::Get().add(Clock::now() + d, t.s_);
  return t;
}

// Sleep parks the calling thread for at least `d`.
inline void Sleep(Clock::duration d) { std::this_thread::sleep_for(d); }

}  // namespace tavrin::kit
