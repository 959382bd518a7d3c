// The close of an AsyncTopic: the hand-shake between the closer, the calls
// still inside their shared hold, and the delivery loop; and the drained
// mark that feeds wait for. Not API.
//
//   CloseHandshake close;
//   // A call:
//   if (!close.Enter(me)) return ErrTopicClosed;
//   CallHold hold{close, me};  ... hand off ...  hold.Leave();
//   // The closer (the context's callback), once:
//   if (close.Begin()) wakeTheLoop();
//   // The delivery loop:
//   if (close.Requested() && close.AllLeft()) { /* nothing more can arrive */ }
//
// Contract.
//  - Once Begin has run, every Enter is refused: a steady stream of calls
//    cannot put the close off.
//  - A call that entered before Begin finishes its hand-off: AllLeft turns
//    true only once each such call has left its hold, and stays true. From
//    then on the queue can only shrink: the loop drains it and ends.
//  - Nobody waits for the calls: the loop looks at AllLeft and comes back on
//    the pool while it is false (a few nanoseconds, unless a caller was
//    preempted inside its hold).
//
// Invariants. `ready_` turns true only after `inside_` is made, both once,
// by Begin; after that only the loop reads `inside_`. Refuse closes the gate
// without a hand-shake: for a loop that is gone, when nothing will drain.
//
// Memory ordering. The gate's Enter and Close are sequentially consistent
// (tavrin/internal/slots.hpp): a call either sees the closing mark or is in
// the snapshot. Begin stores `ready_` with release after making `inside_`;
// the loop's acquire load of `ready_` (Requested) pairs with it, so the
// snapshot it then reads is complete. The store is sequentially consistent
// too, like the loop's last look (tavrin/internal/loop_state.hpp), so a
// loop about to go idle cannot miss a close.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tavrin/internal/await.hpp"
#include "tavrin/internal/slots.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::internal {

class CloseHandshake {
 public:
  // Enter takes a call's shared hold through `me` (the calling thread's
  // slot), or refuses once the close has begun. Thread-safe.
  bool Enter(ThreadSlot& me) noexcept { return gate_.Enter(me); }

  // Leave releases the hold Enter took. Only its thread.
  void Leave(ThreadSlot& me) noexcept { gate_.Leave(me); }

  // Begin starts the close: refuses every later Enter, notes the calls still
  // inside, and marks the close requested for the loop. False if the close
  // had begun already (or the gate was refused). Thread-safe; once.
  bool Begin() {
    if (!gate_.Close()) return false;
    inside_ = std::make_unique<SlotSnapshot>(gate_.Inside());
    ready_.store(true, std::memory_order_seq_cst);
    return true;
  }

  // Refuse refuses every later Enter without a hand-shake: for a topic
  // whose loop is gone. Thread-safe.
  void Refuse() noexcept { (void)gate_.Close(); }

  // Closed reports whether calls are refused (Begin or Refuse has run).
  // Thread-safe.
  bool Closed() const noexcept { return gate_.Closed(); }

  // Requested reports whether Begin has run. Sequentially consistent, for
  // the loop's last look. Only the loop.
  bool Requested() const noexcept { return ready_.load(std::memory_order_seq_cst); }

  // AllLeft reports, once Requested, whether every call that was inside its
  // hold at Begin has left it. Only the loop.
  bool AllLeft() {
    TAVRIN_DCHECK(inside_ != nullptr);
    return inside_->AllLeft();
  }

 private:
  SlotGate gate_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<SlotSnapshot> inside_;
};

// CallHold: a shared hold taken with CloseHandshake::Enter, released once,
// also when the hand-off throws (an allocation failing).
class CallHold {
 public:
  CallHold(CloseHandshake& close, ThreadSlot& me) noexcept : close_(close), me_(me) {}
  CallHold(const CallHold&) = delete;
  CallHold& operator=(const CallHold&) = delete;
  ~CallHold() { Leave(); }

  void Leave() noexcept {
    if (held_) close_.Leave(me_);
    held_ = false;
  }

 private:
  CloseHandshake& close_;
  ThreadSlot& me_;
  bool held_ = true;
};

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
  // Mark sets the mark, closes the channel and tells the listeners. Once.
  void Mark() {
    std::vector<std::weak_ptr<DrainListener>> listeners;
    {
      std::lock_guard lock(mu_);
      TAVRIN_DCHECK(!drained_.load(std::memory_order_relaxed));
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
