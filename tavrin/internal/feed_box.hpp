// FeedBox: the one-message buffer between a Feed's subscriber (on the
// topic's delivery task, or its lane's task) and the Feed's consumer: a
// thread that iterates, or a coroutine that awaits Next. Not API.
//
//   auto box = std::make_shared<FeedBox<Item>>();
//   bool stays = box->Put(std::move(item));   // the subscriber; false once the consumer stopped
//   std::optional<Item> m = box->Take();      // a consuming thread; none once ended
//   box->Stop();                              // the consumer is gone
//   box->OnDrained();                         // the topic drained: nothing more comes
//
// Contract.
//  - The box buffers one message: Put waits (the subscriber's thread)
//    while it holds one, until the consumer takes it or stops; after Stop
//    every Put returns false at once, and a Put waiting then is released.
//    A message put while the consumer waits is handed to it apart from the
//    buffer (as a channel of one hands a value straight to a waiting
//    receiver), so the next one can still be buffered meanwhile.
//  - The consumer gets every message put, in order, then, once the topic
//    has drained (or the feed was refused, or it stopped), "ended".
//  - One consumer at a time: Claim admits one awaiting coroutine; a second
//    one that claims meanwhile is told so (the caller's error).
//  - A waiting coroutine is fired once, outside the lock (AwaitQueue), by a
//    Put, the drain, Stop or its own cancellation; it then takes the message
//    (TakeNow). A cancelled wait takes nothing: a message that came
//    meanwhile stays for the next one.
//
// Invariants. Everything is guarded by `mu_`. `slot_` and `handed_` are
// empty once `stopped_`; `handed_` came before `slot_`, so it is taken
// first. At most one node waits in `waiters_` (or one thread in Take), and
// only while both are empty and neither `drained_` nor `stopped_` is set.
//
// Memory ordering: everything passes under `mu_`; a posted firing runs on
// the waiter's executor after it (tavrin/executor.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavrin/internal/await.hpp"
#include "tavrin/internal/drain.hpp"
#include "tavrin/kit/internal/spin.hpp"

namespace tavrin::internal {

template <class Item>
class FeedBox final : public DrainListener, public WaitBox {
 public:
  // What a wait ended with (AwaitNode::outcome, Poll).
  enum Outcome : uint8_t { kWaiting = 0, kValue, kEnded, kCancelled };

  // Put places `item` for the consumer, waiting while the box holds one.
  // False once the consumer has stopped: the subscription then ends.
  bool Put(Item&& item) {
    AwaitNode* w = nullptr;
    bool wakeThread = false;
    {
      // A consumer that keeps up takes the message within a few hundred
      // nanoseconds: look for that before parking (kit/internal/spin.hpp).
      (void)kit::internal::SpinUntil(kit::internal::kSpinHandOver, [this] {
        return (flags_.load(std::memory_order_acquire) & (kFull | kOver)) != kFull;
      });
      std::unique_lock lock(mu_);
      if (slot_ && !stopped_) {
        producerWaits_ = true;
        room_.wait(lock, [this] { return !slot_ || stopped_; });
        producerWaits_ = false;
      }
      if (stopped_) return false;
      // A consumer that waits takes this one from its own place, so the
      // next one can still be buffered: two in flight, as with a channel
      // of one that hands a value straight to a waiting receiver.
      if (!handed_ && (threadWaits_ || !waiters_.Empty())) {
        handed_.emplace(std::move(item));
        flags_.fetch_or(kHanded, std::memory_order_release);
      } else {
        slot_.emplace(std::move(item));
        flags_.fetch_or(kFull, std::memory_order_release);
      }
      w = waiters_.TakeFirst(kValue);
      wakeThread = threadWaits_;
    }
    // Woken after the unlock, so that the woken side does not wait for it.
    if (wakeThread) ready_.notify_one();
    wake(w);
    return true;
  }

  // OnDrained: the topic has drained (or the feed was refused): nothing
  // more comes. Wakes the consumer.
  void OnDrained() override {
    AwaitNode* w = nullptr;
    {
      std::lock_guard lock(mu_);
      drained_ = true;
      flags_.fetch_or(kOver, std::memory_order_release);
      w = waiters_.TakeFirst(kEnded);
      ready_.notify_all();
    }
    wake(w);
  }

  // Stop: the consumer is gone: drops what the box holds and releases the
  // subscriber, which leaves at its next call. Idempotent.
  void Stop() {
    AwaitNode* w = nullptr;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      slot_.reset();
      handed_.reset();
      flags_.store(kOver, std::memory_order_release);
      w = waiters_.TakeFirst(kEnded);
      room_.notify_all();
      ready_.notify_all();
    }
    wake(w);
  }

  // Take: the next message for a consuming thread, waiting for it; none
  // once the feed has ended and the box is empty.
  std::optional<Item> Take() {
    (void)kit::internal::SpinUntil(kit::internal::kSpinHandOver,
                                   [this] { return flags_.load(std::memory_order_acquire) != 0; });
    std::unique_lock lock(mu_);
    if (!slot_ && !handed_ && !drained_ && !stopped_) {
      threadWaits_ = true;
      ready_.wait(lock, [this] { return slot_ || handed_ || drained_ || stopped_; });
      threadWaits_ = false;
    }
    return takeUnlocking(lock);
  }

  // Stopped reports whether Stop has run.
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Claim admits one awaiting consumer; false while another holds it.
  // Release gives it back.
  bool Claim() {
    std::lock_guard lock(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    claimed_ = false;
  }

  // Poll: what a wait of `n` would end with now: kValue (the box holds
  // one: TakeNow takes it), kEnded, kCancelled (n->cancelled), or kWaiting;
  // with `queue`, a waiting `n` is queued to be fired.
  Outcome Poll(AwaitNode* n, bool queue) {
    std::lock_guard lock(mu_);
    if (n->cancelled) return kCancelled;
    if (slot_ || handed_) return kValue;
    if (drained_ || stopped_) return kEnded;
    if (queue) waiters_.Wait(n);
    return kWaiting;
  }

  // TakeNow: the message the box holds, if any, without waiting.
  std::optional<Item> TakeNow() {
    std::unique_lock lock(mu_);
    return takeUnlocking(lock);
  }

 private:
  // The next message (the one handed over first: it came before the
  // buffered one), then unlocks and wakes a subscriber waiting for room.
  std::optional<Item> takeUnlocking(std::unique_lock<std::mutex>& lock) {
    std::optional<Item> out;
    bool room = false;
    if (handed_) {
      out.emplace(std::move(*handed_));
      handed_.reset();
      flags_.fetch_and(static_cast<uint8_t>(~kHanded), std::memory_order_release);
    } else if (slot_) {
      out.emplace(std::move(*slot_));
      slot_.reset();
      flags_.fetch_and(static_cast<uint8_t>(~kFull), std::memory_order_release);
      room = producerWaits_;
    }
    lock.unlock();
    if (room) room_.notify_one();
    return out;
  }

  std::condition_variable room_;   // the subscriber waits for the box to empty
  std::condition_variable ready_;  // a consuming thread waits for a message
  std::optional<Item> slot_;       // the buffered message
  std::optional<Item> handed_;     // one put while the consumer waited
  // What the spinning sides look at without the lock: kFull mirrors
  // `slot_`, kHanded `handed_`, kOver that the feed has ended (drained or stopped). Written
  // under `mu_` (release), read by the spins (acquire), who then take `mu_`
  // for the real check.
  static constexpr uint8_t kFull = 1;
  static constexpr uint8_t kOver = 2;
  static constexpr uint8_t kHanded = 4;
  std::atomic<uint8_t> flags_{0};
  bool drained_ = false;
  bool stopped_ = false;
  bool threadWaits_ = false;
  bool producerWaits_ = false;
  bool claimed_ = false;
};

}  // namespace tavrin::internal
