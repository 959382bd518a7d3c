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
//
// Memory: a pending timer is one record (its state and, for AfterFunc, the
// function) plus one queue entry. Stop gives both back at once: it destroys
// the function and takes the entry out of the queue, so a stopped timer keeps
// nothing until its would-be firing time (only the record, while a Timer
// handle still refers to it). A fired timer keeps nothing once its function
// has run. Nothing else refers to a timer: a pending timer the caller dropped
// still fires.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"

namespace tavrin::kit {

using Clock = std::chrono::steady_clock;

namespace internal {

inline constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

// TimerState: one timer. `status` decides, once, between firing and
// stopping: only the side that moves it from kArmed touches the payload.
struct TimerState {
  enum : uint32_t { kArmed, kFired, kStopped };
  std::atomic<uint32_t> status{kArmed};
  std::size_t heapIndex = kNotQueued;  // guarded by the TimerService's mutex
  Channel<Clock::time_point> ch;       // NewTimer: receives the firing time

  TimerState() = default;
  TimerState(const TimerState&) = delete;
  TimerState& operator=(const TimerState&) = delete;
  virtual ~TimerState() = default;

  bool fire() {
    uint32_t expected = kArmed;
    if (!status.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) return false;
    onFire();
    return true;
  }

  // Called once by the side that stopped the timer: the payload goes now.
  virtual void release() noexcept {}

 protected:
  virtual void onFire() { (void)ch.TrySend(Clock::now()); }
};

// AfterFunc's timer: the function is started as a task instead of a send.
template <class F>
struct FuncTimerState final : TimerState {
  explicit FuncTimerState(F f) : fn(std::move(f)) {}
  void release() noexcept override { fn.reset(); }

 private:
  void onFire() override {
    Go(std::move(*fn));
    fn.reset();
  }
  std::optional<F> fn;
};

// TimerService: the timer thread and its queue, a binary min-heap indexed
// from the timers (TimerState::heapIndex) so that Stop can take an entry out
// wherever it is.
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
    const TimerState* added = st.get();
    st->heapIndex = heap_.size();
    heap_.push_back(Entry{when, seq_++, std::move(st)});
    siftUp(heap_.size() - 1);
    if (heap_.front().st.get() == added) cv_.notify_one();  // the thread sleeps too long
  }

  // Takes `st`'s entry out of the queue if it is still there. The queue's
  // reference is handed back so that it is dropped outside the lock.
  std::shared_ptr<TimerState> remove(TimerState* st) {
    std::lock_guard lock(mu_);
    std::size_t i = st->heapIndex;
    if (i == kNotQueued) return nullptr;
    return takeAt(i);
  }

 private:
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    std::shared_ptr<TimerState> st;
    bool before(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };

  void place(std::size_t i, Entry&& e) {
    heap_[i] = std::move(e);
    heap_[i].st->heapIndex = i;
  }

  void siftUp(std::size_t i) {
    Entry e = std::move(heap_[i]);
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!e.before(heap_[parent])) break;
      place(i, std::move(heap_[parent]));
      i = parent;
    }
    place(i, std::move(e));
  }

  void siftDown(std::size_t i) {
    Entry e = std::move(heap_[i]);
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
      if (!heap_[child].before(e)) break;
      place(i, std::move(heap_[child]));
      i = child;
    }
    place(i, std::move(e));
  }

  std::shared_ptr<TimerState> takeAt(std::size_t i) {
    std::shared_ptr<TimerState> out = std::move(heap_[i].st);
    out->heapIndex = kNotQueued;
    const std::size_t last = heap_.size() - 1;
    if (i != last) {
      place(i, std::move(heap_[last]));
      heap_.pop_back();
      if (i > 0 && heap_[i].before(heap_[(i - 1) / 2])) {
        siftUp(i);
      } else {
        siftDown(i);
      }
    } else {
      heap_.pop_back();
    }
    // Give back the memory of a burst of timers that were stopped.
    if (heap_.capacity() > 64 && heap_.size() < heap_.capacity() / 4) heap_.shrink_to_fit();
    return out;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.front().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<TimerState> st = takeAt(0);
      lock.unlock();
      st->fire();
      st.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> heap_;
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
  // A stopped timer's function is destroyed here, and its queue entry goes.
  bool Stop() const {
    if (!s_) return false;
    uint32_t expected = internal::TimerState::kArmed;
    if (!s_->status.compare_exchange_strong(expected, internal::TimerState::kStopped,
                                            std::memory_order_acq_rel)) {
      return false;
    }
    s_->release();
    std::shared_ptr<internal::TimerState> entry = internal::TimerService::Get().remove(s_.get());
    return true;  // `entry` is dropped here, outside the service's lock
  }

  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  friend Timer NewTimer(Clock::duration d);
  template <class F>
  friend Timer AfterFunc(Clock::duration d, F&& fn);

  std::shared_ptr<internal::TimerState> s_;
};

// NewTimer returns a timer that fires once after `d`.
[[nodiscard]] inline Timer NewTimer(Clock::duration d) {
  Timer t;
  t.s_ = std::make_shared<internal::TimerState>();
  t.s_->ch = Channel<Clock::time_point>::Make(1);
  internal::TimerService::Get().add(Clock::now() + d, t.s_);
  return t;
}

// AfterFunc returns a timer that, once after `d`, starts `fn` as a task
// (unless stopped first). Its C() is nil.
template <class F>
[[nodiscard]] Timer AfterFunc(Clock::duration d, F&& fn) {
  using Fn = std::decay_t<F>;
  Timer t;
  t.s_ = std::make_shared<internal::FuncTimerState<Fn>>(Fn(std::forward<F>(fn)));
  internal::TimerService::Get().add(Clock::now() + d, t.s_);
  return t;
}

// Sleep parks the calling thread for at least `d`.
inline void Sleep(Clock::duration d) { std::this_thread::sleep_for(d); }

}  // namespace tavrin::kit
