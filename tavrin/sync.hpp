// SyncTopic: publish/subscribe where subscribers run on the publisher's own
// thread, under the topic's lock.
//
//   auto topic = tavrin::NewSyncTopic<int64_t>();
//   (void)topic->Subscribe([](int64_t v) { std::printf("%lld\n", (long long)v); return true; });
//   (void)topic->Publish(42);   // prints 42 before it returns
//
// Guarantees:
//  - Every subscriber present when a Publish starts is called exactly once
//    with its message, in subscription order; one that returns false gets
//    nothing after that call. Survivors keep their order.
//  - Operations are serialised: one Publish delivers to every subscriber
//    before another Publish or Subscribe proceeds. State touched only by the
//    subscribers of one topic therefore needs no lock of its own.
//  - If a subscriber throws, the exception leaves Publish, the lock is free
//    again and the list is exactly as before the call (subscribers that
//    returned false earlier in that call are still subscribed).
//  - A subscriber leaves by returning false, or from outside through the
//    Subscription handle that Connect returns (tavrin/subscription.hpp).
//  - Subscribe refuses an empty callback with an error built from
//    "sync topic subscribe: %w" wrapping ErrEmptySubscriber, and registers
//    nothing.
//  - A subscriber that calls Publish or Subscribe on the topic that is
//    delivering to it (its own thread holds that topic's lock) gets an error
//    built from "sync topic publish: %w" / "sync topic subscribe: %w"
//    wrapping ErrReentrantCall, and nothing is published or registered; it
//    would otherwise wait for itself. Calls on other topics from inside a
//    subscriber work as usual, and a subscriber that publishes on a topic
//    another thread is delivering on simply waits for that delivery.
//
// Cost. Publish calls each subscriber through one indirection and, in a
// steady stream, allocates nothing: the topic keeps two lists of handles to
// the stored callbacks, and a Publish in which some leave builds the
// survivors into the spare one and swaps them (when none leaves it writes no
// list at all). Under contention the waiting callers queue, each spinning
// briefly on a line of its own before it parks; only the first in the queue
// contends for the lock, and an unlock wakes at most one thread. A caller
// that finds the lock free takes it at once, so one thread may make several
// calls in a row while others wait: the lock does not promise first come,
// first served between a queued caller and a new one. A zero-state SyncTopic is ready to use;
// topics are not copied or moved. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/errors.hpp"
#include "tavrin/failure.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/internal/options.hpp"
#include "tavrin/internal/queue_lock.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/subscription.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

// SyncTopicOptions: a SyncTopic's options (see NewSyncTopic).
struct SyncTopicOptions {
  // Empty by default: a subscriber that throws makes Publish throw. Set, it
  // receives each failure and the thrower is removed (see WithOnFailure,
  // tavrin/failure.hpp).
  FailureHook onFailure;
};

// SyncTopicOption: changes an options record; applied in order.
using SyncTopicOption = std::function<void(SyncTopicOptions*)>;

template <class T>
class SyncTopic {
  static_assert(internal::kMovableMessage<T>,
                "tavrin: a topic stores each message once, so its message type must be a "
                "movable object type");

 public:
  SyncTopic() = default;
  explicit SyncTopic(SyncTopicOptions o) : failure_(std::move(o.onFailure)) {}
  SyncTopic(const SyncTopic&) = delete;
  SyncTopic& operator=(const SyncTopic&) = delete;
  ~SyncTopic() {
    for (Entry* s : lists_[current_]) delete s;
  }

  // Subscribe appends a copy of `fn`. Returns none, or an error wrapping
  // ErrEmptySubscriber (`fn` is empty) or ErrReentrantCall (called from this
  // topic's own delivery); then nothing was registered.
  Error Subscribe(Subscriber<T> fn) { return subscribe(std::move(fn)).first; }

  // Subscribe of any callable: checked at compile time (copyable, takes a T,
  // returns bool), then subscribed as above.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>) Error Subscribe(F&& fn) {
    return Subscribe(internal::asSubscriber<T>(std::forward<F>(fn)));
  }

  // Connect is Subscribe that also returns a handle on the subscription:
  // Unsubscribe() (or the handle's destructor) ends it from outside, with
  // the promise written in tavrin/subscription.hpp; it waits only for a call
  // of this callback running on another thread, never for the topic's lock.
  // An ended subscription leaves the list at the next Publish. A refused
  // subscription returns its error, as Subscribe would, and an empty handle.
  [[nodiscard]] std::pair<Subscription, Error> Connect(Subscriber<T> fn) {
    return internal::connect<T>(std::move(fn), "sync topic subscribe: %w",
                                std::weak_ptr<std::atomic<bool>>(),
                                [this](Subscriber<T> g) { return subscribe(std::move(g)); });
  }

  // Connect of any callable, checked at compile time as Subscribe is.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>)
      [[nodiscard]] std::pair<Subscription, Error> Connect(F&& fn) {
    return Connect(internal::asSubscriber<T>(std::forward<F>(fn)));
  }

  // Publish calls every subscriber with `msg` on this thread, then drops
  // those that returned false. Returns none, or an error wrapping
  // ErrReentrantCall when called from this topic's own delivery (nothing was
  // delivered). A subscriber that throws: see the header (without
  // WithOnFailure the exception leaves Publish; with it the thrower is
  // removed and the rest still get the message).
  //
  // Nothing is copied: every subscriber reads `msg` where the caller keeps
  // it, so a message of any size, and a move-only one, may be published.
  Error Publish(const T& msg) {
    if (heldHere()) return kit::Errorf("sync topic publish: %w", ErrReentrantCall);
    Hold hold(*this);
    // The failure policy is looked at once per Publish, not per call.
    if (!failure_) return deliver(msg, [](const Entry& e, const T& m) { return e.fn(m); });
    return deliver(msg, [this](const Entry& e, const T& m) { return callReporting(e, m); });
  }

  // Stats returns a snapshot of the topic's counters (tavrin/stats.hpp):
  // subscribers, published (Publish calls that returned, delivered or by an
  // exception), delivered (Publish calls whose subscribers all returned),
  // failures (a subscriber threw out of Publish). Thread-safe; never takes
  // the lock, so a subscriber may call it.
  TopicStats Stats() const {
    TopicStats s;
    s.delivered = delivered_.Load();
    s.published = s.delivered + escaped_.Load();  // a Publish counts once it returns
    s.failures = failures_.Load();
    s.subscribers = subscriberCount_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  // Publish's delivery, under the lock: `call(entry, msg)` says whether a
  // subscriber stays.
  template <class Call>
  Error deliver(const T& msg, Call call) {
    std::vector<Entry*>& list = lists_[current_];
    const std::size_t n = list.size();
    std::size_t i = 0;
    // Until the first leaver, nothing is written.
    Delivered delivered{*this};
    while (i < n && call(*list[i], msg)) ++i;
    if (i == n) return delivered.Done();
    std::vector<Entry*>& spare = lists_[current_ ^ 1];
    spare.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
    for (++i; i < n; ++i) {
      if (call(*list[i], msg)) spare.push_back(list[i]);
    }
    // Every call returned: commit. Keepers are the old list in order, less
    // the leavers: walk both to free exactly the leavers.
    std::size_t k = 0;
    for (Entry* s : list) {
      if (k < spare.size() && spare[k] == s) {
        ++k;
      } else {
        delete s;
      }
    }
    list.clear();  // keeps its capacity: it is the next spare
    current_ ^= 1;
    subscriberCount_.store(static_cast<int64_t>(spare.size()), std::memory_order_relaxed);
    return delivered.Done();
  }

  // A subscriber in the list, with its subscription's id.
  struct Entry {
    Subscriber<T> fn;
    uint64_t id;
  };

  // Subscribe, returning also the subscription's id.
  std::pair<Error, uint64_t> subscribe(Subscriber<T> fn) {
    if (!fn) return {kit::Errorf("sync topic subscribe: %w", ErrEmptySubscriber), 0};
    if (heldHere()) return {kit::Errorf("sync topic subscribe: %w", ErrReentrantCall), 0};
    auto owned = std::make_unique<Entry>(Entry{std::move(fn), 0});
    Hold hold(*this);
    std::vector<Entry*>& list = lists_[current_];
    list.push_back(owned.get());
    // The spare list must hold every survivor without growing in Publish.
    std::vector<Entry*>& spare = lists_[current_ ^ 1];
    if (spare.capacity() < list.capacity()) {
      try {
        spare.reserve(list.capacity());
      } catch (...) {
        list.pop_back();
        throw;
      }
    }
    owned->id = ++lastId_;
    subscriberCount_.store(static_cast<int64_t>(list.size()), std::memory_order_relaxed);
    return {Error(), owned.release()->id};
  }

  // One subscriber's call with the failure hook set: whether it stays; a
  // thrower is reported and leaves.
  bool callReporting(const Entry& e, const T& msg) {
    bool threw = false;
    const bool stays = failure_.Subscriber([&] { return e.fn(msg); }, e.id, &threw);
    if (threw) failures_.Add();
    return stays;
  }

  // The lock held, with this thread recorded as its holder.
  class Hold {
   public:
    explicit Hold(SyncTopic& t) noexcept : t_(t) {
      t_.mu_.lock();
      t_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Hold() {
      t_.holder_.store(std::thread::id(), std::memory_order_relaxed);
      t_.mu_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    SyncTopic& t_;
  };

  // Counts the outcome of one Publish, under the lock: delivered once Done
  // is called, a failure if a subscriber's exception leaves first.
  class Delivered {
   public:
    explicit Delivered(SyncTopic& t) noexcept : t_(t) {}
    Delivered(const Delivered&) = delete;
    Delivered& operator=(const Delivered&) = delete;
    ~Delivered() {
      if (done_) return;
      t_.failures_.Add();
      t_.escaped_.Add();
    }
    Error Done() noexcept {
      done_ = true;
      t_.delivered_.Add();
      return {};
    }

   private:
    SyncTopic& t_;
    bool done_ = false;
  };

  // Whether this thread holds the lock. Only the holder writes its own id
  // and clears it before it lets go, so this thread reads its own id exactly
  // while it holds the lock, whatever other threads write meanwhile.
  bool heldHere() const noexcept {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // Serialises every operation; waiters queue and spin each on their own node.
  internal::QueueLock mu_;
  std::atomic<std::thread::id> holder_{};
  // For Stats, written under mu_ (on the line the holder writes anyway),
  // read by anyone.
  internal::OwnCounter delivered_;
  // Owned callbacks, in subscription order less those that left: the
  // current list and the spare one the next change is built in. Guarded by
  // mu_.
  std::vector<Entry*> lists_[2];
  unsigned current_ = 0;
  uint64_t lastId_ = 0;  // guarded by mu_
  internal::FailurePolicy failure_;
  internal::OwnCounter escaped_;   // Publish calls a subscriber's exception left
  internal::OwnCounter failures_;  // exceptions of subscribers, reported or not
  std::atomic<int64_t> subscriberCount_{0};
};

// NewSyncTopic returns a new topic with no subscribers, with its options
// set by applying `opts` in order (WithOnFailure is the one there is).
//
// It returns a std::unique_ptr, where NewAsyncTopic returns a
// std::shared_ptr: a SyncTopic has no task of its own that could outlive its
// owner, so one owner is all it needs; an AsyncTopic is shared by its
// delivery task and its close watcher, and closes when its users' last
// reference goes. Either may be turned into the other's form by the caller
// (a std::shared_ptr from the std::unique_ptr).
template <class T, class... O>
requires(std::is_convertible_v<O, SyncTopicOption>&&...)
    [[nodiscard]] std::unique_ptr<SyncTopic<T>> NewSyncTopic(O&&... opts) {
  SyncTopicOptions options;
  internal::applyOptions(options,
                         std::vector<SyncTopicOption>{SyncTopicOption(std::forward<O>(opts))...});
  return std::make_unique<SyncTopic<T>>(std::move(options));
}

}  // namespace tavrin
