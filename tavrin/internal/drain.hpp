// The drained mark's listeners: what a topic tells once it has drained (a
// Feed's box, an awaited drain, WaitDrained's channel). Not API. Only topics
// that have such a listener make a DrainSignal; the mark itself, which every
// topic has, is a flag of the topic's own.
//
//   DrainSignal signal;
//   signal.Listen(box);           // any thread: told at once if drained already
//   auto ch = signal.Channel();   // closed once drained
//   signal.Mark();                // the topic, once, after its onClose
//
// Who writes what: everything under `mu_`; `drained_` is set once, by Mark.
// Listeners are told on the thread that marks, outside the lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrin/internal/await.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::internal {

// DrainListener: told once that a topic has drained (a Feed's box, an
// awaited drain). Held weakly: a listener that goes first is skipped.
class DrainListener {
 public:
  virtual void OnDrained() = 0;

 protected:
  ~DrainListener() = default;
};

// DrainSignal: the drained mark, set once when the delivery loop has ended;
// a channel closed at that moment for those that wait for it (made on the
// first request: most topics have none), and the listeners told then, on
// the thread that sets the mark, outside its lock. Thread-safe.
class DrainSignal {
 public:
  // Mark sets the mark, closes the channel and tells the listeners; a
  // second Mark does nothing.
  void Mark() {
    std::vector<std::weak_ptr<DrainListener>> listeners;
    {
      std::lock_guard lock(mu_);
      if (drained_.load(std::memory_order_relaxed)) return;
      drained_.store(true, std::memory_order_release);
      if (ch_) (void)ch_->Close();
      listeners.swap(listeners_);
    }
    for (const std::weak_ptr<DrainListener>& l : listeners) {
      if (std::shared_ptr<DrainListener> live = l.lock()) live->OnDrained();
    }
  }

  // Drained reports whether the mark is set. Everything the loop did before
  // Mark is visible to a caller that sees true (release/acquire).
  bool Drained() const noexcept { return drained_.load(std::memory_order_acquire); }

  // Channel returns a channel that is closed once the mark is set.
  kit::Channel<kit::Empty> Channel() {
    std::lock_guard lock(mu_);
    if (!ch_) {
      ch_ = std::make_unique<kit::Channel<kit::Empty>>(kit::Channel<kit::Empty>::Make(0));
      if (drained_.load(std::memory_order_relaxed)) (void)ch_->Close();
    }
    return *ch_;
  }

  // Listen tells `l` of the mark: here, at once, if it is set already.
  void Listen(std::shared_ptr<DrainListener> l) {
    {
      std::lock_guard lock(mu_);
      if (!drained_.load(std::memory_order_relaxed)) {
        // Listeners that went meanwhile are dropped whenever the list has
        // doubled, so that feeds made and dropped over a long life do not
        // pile up.
        if (listeners_.size() >= 2 * live_) {
          std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
          live_ = std::max<std::size_t>(listeners_.size(), 8);
        }
        listeners_.push_back(std::move(l));
        return;
      }
    }
    l->OnDrained();
  }

 private:
  kit::internal::ParkingMutex mu_;
  std::atomic<bool> drained_{false};
  std::unique_ptr<kit::Channel<kit::Empty>> ch_;
  std::vector<std::weak_ptr<DrainListener>> listeners_;
  std::size_t live_ = 8;
};

// DrainWait: one awaited drain: a listener whose waiter is fired by the
// drain or by its own cancellation, as a FeedBox's is (tavrin/internal/
// feed_box.hpp). Thread-safe.
class DrainWait final : public DrainListener, public WaitBox {
 public:
  enum Outcome : uint8_t { kWaiting = 0, kDrained, kCancelled };

  void OnDrained() override {
    AwaitNode* w = nullptr;
    {
      std::lock_guard lock(mu_);
      drained_ = true;
      w = waiters_.TakeFirst(kDrained);
    }
    wake(w);
  }

  // What the wait of `n` ends with now; with `queue`, a waiting `n` is
  // queued to be fired.
  Outcome Poll(AwaitNode* n, bool queue) {
    std::lock_guard lock(mu_);
    if (n->cancelled) return kCancelled;
    if (drained_) return kDrained;
    if (queue) waiters_.Wait(n);
    return kWaiting;
  }

 private:
  bool drained_ = false;
};

}  // namespace tavrin::internal
