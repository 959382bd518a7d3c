// AsyncTopic: publish/subscribe where Publish and Subscribe hand their value
// to the topic's delivery task and return at once.
//
//   auto [ctx, cancel] = kit::WithCancel(kit::Background());
//   auto topic = tavrin::NewAsyncTopic<int64_t>(
//       ctx, tavrin::WithOnSubscribe([](int64_t n) { ... }),
//       tavrin::WithOnClose([] { std::puts("drained"); }));
//   (void)topic->Subscribe([](int64_t v) { use(v); return true; });
//   (void)topic->Publish(1);
//   for (int64_t v : topic->Feed()) { if (v == 42) break; }
//   cancel();   // refuses new calls, delivers what was accepted, then onClose
//
// Lifecycle. Open: calls are accepted (none returned). When the context ends
// the topic is Closing: calls wait until every accepted value has reached the
// delivery task, then fail; a call made from the topic's own delivery task (a
// subscriber or hook of this topic) fails at once instead, since the close
// waits for that task. Closed: calls fail at once with an error built from
// "async topic publish: %w" / "async topic subscribe: %w" that wraps
// ErrTopicClosed. Drained: the delivery task has delivered everything it
// accepted and called onClose; feeds end and the topic is freed once its
// users let go, however onClose ended.
//
// Guarantees:
//  - Every call that returned none is delivered: an accepted message reaches
//    every subscriber registered at the time the delivery task takes it,
//    even when that happens after the context ended.
//  - onClose is called exactly once, after the last delivery and the last
//    onSubscribe call. Every subscriber call and both hooks run on the
//    delivery task, one at a time: subscribers of one topic need no locks
//    among themselves.
//  - Order per publisher: messages one thread publishes one after another
//    reach every subscriber in that order. Subscriptions and messages are
//    not ordered against each other; wait for onSubscribe before publishing
//    if a subscriber must see a message.
//  - onSubscribe gets the number of subscribers right after the new one was
//    added (those that left meanwhile are not counted).
//  - A steady stream of calls cannot put the close off: once the context has
//    ended, new calls wait behind the close.
//
// Cost. Publish takes one shared hold (one atomic operation), tests `closed`
// and hands the message over without blocking: straight to the waiting
// delivery task or into the one-slot buffer (the hold is then released
// before Publish returns), or else as a waiting-sender record of a few tens
// of bytes plus the message, completed first-in first-out by the delivery
// task, which releases the hold. A pending call costs bytes, not a thread.
// The close watcher is a callback on the context and holds no thread; an
// idle topic holds no thread either: its delivery loop waits as a
// continuation on its two channels and runs on the worker pool only while it
// has input.
//
// Mistakes get an error at the call: Subscribe of an empty callback returns
// an error wrapping ErrEmptySubscriber; an empty hook does nothing. Message
// types and subscribers must be copyable (a compile-time error says so).
//
// Failures on the delivery task. By default, if a subscriber or onSubscribe
// throws, the delivery loop ends: onClose is called as the exception leaves
// it, the topic closes (later calls fail as above; values still waiting are
// dropped), and the exception leaves the delivery task. An exception derived
// from kit::TaskExit then ends the task quietly; any other ends the process
// through std::terminate, as an exception escaping a std::thread does. With
// WithOnFailure the failure goes to that hook instead: a throwing subscriber
// is removed and delivery goes on for everyone else.
//
// Overload. By default the backlog is unbounded and Publish never blocks.
// WithMaxPending(n) bounds it: Publish then refuses with ErrTopicFull, and
// PublishWait waits for room, once n accepted messages wait.
//
// A topic bound to a context that never ends lives, with its delivery loop,
// until the process exits. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/delivery.hpp"
#include "tavrin/errors.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/rwlock.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

// AsyncTopicOptions: the hooks and limits of an AsyncTopic. An empty hook
// (say WithOnClose(nullptr)) does nothing, like the default.
struct AsyncTopicOptions {
  // Called once, on the delivery task, when the delivery loop has ended.
  std::function<void()> onClose = [] {};
  // Called on the delivery task after each subscription was registered, with
  // the number of subscribers the topic then holds.
  std::function<void(int64_t count)> onSubscribe = [](int64_t) {};
  // Empty by default: a subscriber or onSubscribe that throws ends the
  // delivery task. Set, it receives each such failure on the delivery task
  // and delivery goes on (see WithOnFailure).
  std::function<void(std::exception_ptr)> onFailure;
  // 0 by default: no limit. Otherwise the most accepted messages that may
  // wait for the delivery task at once (see WithMaxPending).
  int64_t maxPending = 0;
};

// AsyncTopicOption: changes an options record; applied in order, so a later
// option overrides an earlier one.
using AsyncTopicOption = std::function<void(AsyncTopicOptions*)>;

// WithOnClose returns an option that sets onClose to `fn`.
inline AsyncTopicOption WithOnClose(std::function<void()> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onClose = fn; };
}

// WithOnSubscribe returns an option that sets onSubscribe to `fn`.
inline AsyncTopicOption WithOnSubscribe(std::function<void(int64_t count)> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onSubscribe = fn; };
}

// WithOnFailure returns an option that hands every failure of a subscriber
// or of onSubscribe to `fn`, on the delivery task, instead of ending the
// delivery task. A subscriber that throws is removed, as if it had returned
// false, and the message still reaches every other subscriber; an onSubscribe
// that throws is reported and the subscription stays. Exceptions `fn` itself
// throws leave the delivery task as without this option. An empty `fn`
// restores the default.
inline AsyncTopicOption WithOnFailure(std::function<void(std::exception_ptr)> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onFailure = fn; };
}

// WithMaxPending returns an option that bounds the messages waiting for the
// delivery task: once `n` accepted messages wait (the one being delivered is
// not counted), Publish refuses with an error wrapping ErrTopicFull, and
// PublishWait waits for room. Nothing accepted is ever dropped. `n` <= 0
// means no limit, the default.
inline AsyncTopicOption WithMaxPending(int64_t n) {
  return [n](AsyncTopicOptions* o) { o->maxPending = n > 0 ? n : 0; };
}

template <class T>
class Sequence;

namespace internal {
// The topic whose delivery loop runs on this thread, if any: calls it makes
// on its own topic must never wait for that topic.
inline thread_local const void* deliveringTopic = nullptr;

// isSubscriber checks a callable offered as a subscriber of T, with readable
// errors, and tells whether it may be converted.
template <class F, class T>
constexpr bool isSubscriber() {
  static_assert(std::is_copy_constructible_v<F>,
                "tavrin: a subscriber must be copyable (a topic keeps its own copy); capture "
                "a std::shared_ptr instead of a std::unique_ptr");
  static_assert(std::is_invocable_r_v<bool, F&, T>,
                "tavrin: a subscriber takes one message of the topic's type and returns bool "
                "(true: stay subscribed)");
  return std::is_copy_constructible_v<F> && std::is_invocable_r_v<bool, F&, T>;
}
}  // namespace internal

template <class T>
class AsyncTopic;

template <class T>
[[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(
    kit::Context ctx, const std::vector<AsyncTopicOption>& opts);

template <class T>
class AsyncTopic : public std::enable_shared_from_this<AsyncTopic<T>> {
  static_assert(std::is_copy_constructible_v<T> && std::is_move_constructible_v<T>,
                "tavrin: a topic copies each message to every subscriber, so its message type "
                "must be copyable (use std::shared_ptr<const U> for a type that is not)");
  struct Private {};

 public:
  // Use NewAsyncTopic.
  AsyncTopic(Private, AsyncTopicOptions o) : options(std::move(o)) {}
  AsyncTopic(const AsyncTopic&) = delete;
  AsyncTopic& operator=(const AsyncTopic&) = delete;

  // Publish hands `msg` to the delivery task and returns without waiting for
  // delivery: none once accepted; an error wrapping ErrTopicClosed once the
  // topic is closing or closed; with WithMaxPending, an error wrapping
  // ErrTopicFull while the limit is reached (the message is then not
  // accepted). A call made while the topic is closing waits until the close
  // has taken every accepted value, then fails; one made from the topic's own
  // delivery task (a subscriber or hook) fails at once, since the close waits
  // for that task. Allocates only when the message has to wait (one record).
  Error Publish(T msg) {
    if (Error e = reserve(false)) return e;
    return handOff(publishCh, std::move(msg), "async topic publish: %w", true);
  }

  // PublishWait is Publish that, while the WithMaxPending limit is reached,
  // waits for room or for `ctx` to end instead of refusing. Returns none once
  // accepted, an error wrapping ErrTopicClosed, or one wrapping ctx.Err().
  // From the topic's own delivery task it cannot wait for itself and refuses
  // with ErrTopicFull as Publish does.
  Error PublishWait(const kit::Context& ctx, T msg) {
    if (options.maxPending > 0 && reserve(true)) {
      if (internal::deliveringTopic == this)
        return kit::Errorf("async topic publish: %w", ErrTopicFull);
      if (Error e = waitForRoom(ctx)) return e;
    }
    return handOff(publishCh, std::move(msg), "async topic publish: %w", true);
  }

  // Subscribe hands `fn` to the delivery task, which appends it to its list
  // and then calls onSubscribe. Returns none once accepted, an error wrapping
  // ErrEmptySubscriber for an empty `fn` (nothing is registered), else, as
  // Publish, an error wrapping ErrTopicClosed.
  Error Subscribe(Subscriber<T> fn) {
    if (!fn) return kit::Errorf("async topic subscribe: %w", ErrEmptySubscriber);
    return handOff(subscribeCh, std::move(fn), "async topic subscribe: %w", false);
  }

  // Subscribe of any callable: checked at compile time (copyable, takes a T,
  // returns bool), then subscribed as above.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>) Error Subscribe(F&& fn) {
    if constexpr (std::is_null_pointer_v<std::remove_cvref_t<F>>) {
      return Subscribe(Subscriber<T>());
    } else if constexpr (internal::isSubscriber<std::remove_cvref_t<F>, T>()) {
      return Subscribe(Subscriber<T>(std::forward<F>(fn)));
    } else {
      return {};  // not reached: isSubscriber failed to compile
    }
  }

  // Feed subscribes now and returns a sequence of the messages delivered to
  // that subscription from then on; see Sequence.
  Sequence<T> Feed();

 private:
  friend std::shared_ptr<AsyncTopic> NewAsyncTopic<T>(kit::Context,
                                                      const std::vector<AsyncTopicOption>&);
  friend class Sequence<T>;

  // Completes an accepted call: runs once its value is in the channel.
  struct ReleaseHold {
    AsyncTopic* topic;
    void operator()(const Error&) const { topic->mu.unlock_shared(); }
  };

  // Publish and Subscribe: take a shared hold; refuse with `refusal`
  // wrapping ErrTopicClosed if closed, else hand `value` over without
  // blocking, the hold passing to whoever takes the value. The delivery task
  // never waits for the hold: the only exclusive holder is the close, which
  // waits for the delivery task. `reserved` tells whether a pending slot was
  // taken for it (given back when refused).
  template <class V>
  Error handOff(const kit::Channel<V>& ch, V value, const char* refusal, bool reserved) {
    if (internal::deliveringTopic == this) {
      if (!mu.try_lock_shared()) return refuse(refusal, reserved);
    } else {
      mu.lock_shared();
    }
    if (closed) {
      mu.unlock_shared();
      return refuse(refusal, reserved);
    }
    ch.SendAsync(std::move(value), ReleaseHold{this});
    return {};
  }

  Error refuse(const char* refusal, bool reserved) {
    if (reserved) release(1);
    return kit::Errorf(refusal, ErrTopicClosed);
  }

  // Takes a pending slot under the WithMaxPending limit (none: taken, or no
  // limit). With `quiet` a full topic is reported as ErrTopicFull itself,
  // without formatting a message. A failed attempt gives its slot straight
  // back: it made no room, so it wakes nobody.
  Error reserve(bool quiet) {
    if (options.maxPending == 0) return {};
    if (pending_.fetch_add(1, std::memory_order_acq_rel) < options.maxPending) return {};
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    if (quiet) return ErrTopicFull;
    return kit::Errorf("async topic publish: %w", ErrTopicFull);
  }

  // Gives back `n` pending slots and wakes PublishWait callers waiting for
  // room.
  void release(int64_t n) {
    if (options.maxPending == 0) return;
    pending_.fetch_sub(n, std::memory_order_acq_rel);
    if (roomWaiters_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(roomMu_);
      roomCv_.notify_all();
    }
  }

  // Waits until a pending slot is taken for the caller (none) or `ctx` ends.
  Error waitForRoom(const kit::Context& ctx) {
    roomWaiters_.fetch_add(1, std::memory_order_acq_rel);
    kit::Registration wake = ctx.AfterDone([this] {
      std::lock_guard lock(roomMu_);
      roomCv_.notify_all();
    });
    Error result;
    {
      std::unique_lock lock(roomMu_);
      for (;;) {
        if (!reserve(true)) break;
        if (Error e = ctx.Err()) {
          result = kit::Errorf("async topic publish: %w", e);
          break;
        }
        roomCv_.wait(lock);
      }
    }
    wake.Reset();
    roomWaiters_.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }

  // The delivery loop's state. It waits as a continuation on both channels
  // (`Waiter`), and runs as a pool task (`Task`) while it has input.
  struct Loop : kit::internal::Waiter, kit::internal::Task {
    explicit Loop(AsyncTopic* t)
        : topic(t), subCase(t->subscribeCh, {}), pubCase(t->publishCh, {}) {
      resume = &onInput;
      run = &onRun;
    }
    AsyncTopic* topic;
    kit::RecvCase<Subscriber<T>> subCase;
    kit::RecvCase<T> pubCase;
    std::vector<Subscriber<T>> subscribers;
    bool drainedSubscribe = false;
    bool drainedPublish = false;

    kit::internal::SelectCase* cases[2] = {&subCase, &pubCase};

    static void onInput(kit::internal::Waiter* w) {
      kit::internal::Pool::Get().Submit(static_cast<Loop*>(w));
    }
    static void onRun(kit::internal::Task* t) {
      auto* self = static_cast<Loop*>(t);
      int i = kit::internal::selectDisarm<2>(self->cases, *self);
      // Marks this thread as the topic's delivery task while the loop runs
      // here; `self` may be freed once run returns, so nothing touches it.
      struct Mark {
        const void* saved = internal::deliveringTopic;
        explicit Mark(const void* t) { internal::deliveringTopic = t; }
        ~Mark() { internal::deliveringTopic = saved; }
      } mark(self->topic);
      self->topic->run(i, self->ok);
    }
  };

  // Called by the close watcher's callback once the context ended.
  void closer() {
    mu.LockAsync([self = this->shared_from_this()] {
      self->closed = true;
      self->mu.unlock();
      (void)self->publishCh.Close();
      (void)self->subscribeCh.Close();
    });
  }

  // The delivery loop. `i`/`ok` is an operation already performed, or
  // kit::internal::kPending to start by waiting. Returns when it waits
  // (registered as a continuation) or has ended.
  void run(int i, bool ok) {
    Loop& l = loop_;
    try {
      for (;;) {
        if (i != kit::internal::kPending) deliver(l, i, ok);
        if (l.drainedSubscribe && l.drainedPublish) break;
        l.rearm();
        i = kit::internal::selectArm<2>(l.cases, l, ok);
        if (i == kit::internal::kPending) return;  // the loop may already run elsewhere
      }
    } catch (...) {
      // The delivery task is gone: close the topic so that later calls fail
      // rather than wait for good, and let the failure go on. Closed before
      // onClose, as on the normal path: a call made once onClose has been
      // seen must be refused, not accepted and then dropped.
      closer();
      (void)publishCh.Close();
      (void)subscribeCh.Close();
      finish();  // may free `this`
      throw;
    }
    finish();  // may free `this`
  }

  void deliver(Loop& l, int i, bool ok) {
    if (i == 0) {
      if (!ok) {
        l.drainedSubscribe = true;
        l.subCase = kit::RecvCase<Subscriber<T>>(kit::Channel<Subscriber<T>>(), {});
        return;
      }
      l.subscribers.push_back(std::move(*l.subCase.value()));
      l.subCase.value().reset();
      const auto count = static_cast<int64_t>(l.subscribers.size());
      if (!options.onFailure) {
        options.onSubscribe(count);
        return;
      }
      try {
        options.onSubscribe(count);
      } catch (...) {
        options.onFailure(std::current_exception());
      }
    } else {
      if (!ok) {
        l.drainedPublish = true;
        l.pubCase = kit::RecvCase<T>(kit::Channel<T>(), {});
        return;
      }
      T msg = std::move(*l.pubCase.value());
      l.pubCase.value().reset();
      release(1);
      if (!options.onFailure) {
        l.subscribers = internal::sequentialDeliveryNew(std::move(msg), l.subscribers);
        return;
      }
      l.subscribers =
          internal::deliverInPlace(msg, l.subscribers, [this](const Subscriber<T>& s, const T& m) {
            try {
              return s(m);
            } catch (...) {
              options.onFailure(std::current_exception());
              return false;  // a subscriber that failed leaves
            }
          });
    }
  }

  // Calls onClose, then marks the topic drained (ending its feeds) and lets
  // go of the loop's own reference, which may free the topic. The marking
  // and the release happen however onClose ends, an exception included.
  void finish() {
    struct Drained {
      AsyncTopic* topic;
      ~Drained() {
        {
          std::lock_guard lock(topic->drainMu_);
          topic->drained_ = true;
          if (topic->drainedCh_) (void)topic->drainedCh_.Close();
        }
        std::shared_ptr<AsyncTopic> last = std::move(topic->keepAlive_);
      }
    } drained{this};
    loop_.subscribers.clear();
    options.onClose();
  }

  // Returns a channel that is closed once the delivery loop has ended.
  kit::Channel<kit::Empty> drainedSignal() {
    std::lock_guard lock(drainMu_);
    if (!drainedCh_) {
      drainedCh_ = kit::Channel<kit::Empty>::Make(0);
      if (drained_) (void)drainedCh_.Close();
    }
    return drainedCh_;
  }

  // Fields, as the design has them.
  const AsyncTopicOptions options;
  kit::RWLock mu;  // shared: every accepted call until its value is placed; exclusive: the close
  bool closed = false;  // written under the exclusive hold, read under a shared one
  kit::Channel<T> publishCh = kit::Channel<T>::Make(1);
  kit::Channel<Subscriber<T>> subscribeCh = kit::Channel<Subscriber<T>>::Make(1);

  Loop loop_{this};  // after the channels it waits on
  // The loop's own reference: the topic lives until its delivery loop ends.
  std::shared_ptr<AsyncTopic> keepAlive_;
  kit::Registration closeWatch_;
  kit::internal::SpinMutex drainMu_;
  bool drained_ = false;
  kit::Channel<kit::Empty> drainedCh_;
  // WithMaxPending: accepted messages not yet taken by the delivery task, and
  // the PublishWait callers waiting for room.
  std::atomic<int64_t> pending_{0};
  std::atomic<int32_t> roomWaiters_{0};
  std::mutex roomMu_;
  std::condition_variable roomCv_;
};

// NewAsyncTopic returns a new open topic bound to `ctx`, with its hooks set by
// applying `opts` in order to the do-nothing defaults. Starts the close
// watcher (a callback on `ctx`) and the delivery loop (waiting for input, on
// no thread). Cannot fail.
template <class T>
std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx,
                                             const std::vector<AsyncTopicOption>& opts) {
  AsyncTopicOptions options;
  for (const AsyncTopicOption& opt : opts) {
    if (opt) opt(&options);
  }
  if (!options.onClose) options.onClose = [] {};
  if (!options.onSubscribe) options.onSubscribe = [](int64_t) {};
  auto topic =
      std::make_shared<AsyncTopic<T>>(typename AsyncTopic<T>::Private{}, std::move(options));
  topic->keepAlive_ = topic;
  topic->run(kit::internal::kPending, false);
  std::weak_ptr<AsyncTopic<T>> weak = topic;
  topic->closeWatch_ = ctx.AfterDone([weak] {
    if (auto t = weak.lock()) t->closer();
  });
  return topic;
}

// NewAsyncTopic with the options as separate arguments.
template <class T, class... O>
requires(std::is_convertible_v<O, AsyncTopicOption>&&...)
    [[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx, O&&... opts) {
  return NewAsyncTopic<T>(
      std::move(ctx), std::vector<AsyncTopicOption>{AsyncTopicOption(std::forward<O>(opts))...});
}

// Sequence<T>: the messages of one Feed subscription, iterated on the
// consumer's own thread, either with a callback
//
//   seq([&](int64_t v) { use(v); return keepGoing; });
//
// or with range-for, where `break` (or an exception) stops:
//
//   for (int64_t v : topic->Feed()) { ... }
//
// Stopping ends the subscription: a delivery waiting in the feed's
// subscriber is released at once, and from then on the feed never holds the
// delivery task. Until the consumer iterates, the feed buffers one message
// and then holds the delivery task in its subscriber (back-pressure on the
// whole topic): iterate, or stop, promptly. Iteration also ends once the
// topic has drained and the feed's buffer is empty, at once if the topic was
// closed when Feed was called, and at once for a second iteration of the same
// sequence. A sequence dropped without ever being iterated stops its
// subscription. Copies share one subscription. Thread-safe.
template <class T>
class Sequence {
 private:
  friend class AsyncTopic<T>;

  struct State {
    kit::Channel<T> feed = kit::Channel<T>::Make(1);
    kit::Channel<kit::Empty> done = kit::Channel<kit::Empty>::Make(0);
    kit::Channel<kit::Empty> drained;  // nil when the subscription was refused
    std::atomic<bool> iterated{false};
    ~State() {
      if (!iterated.load(std::memory_order_relaxed)) (void)done.Close();
    }
  };

  // One pass over the feed; the only closer of `done`.
  class Iteration {
   public:
    explicit Iteration(const std::shared_ptr<State>& s) {
      if (s && !s->iterated.exchange(true, std::memory_order_acq_rel)) s_ = s;
    }
    Iteration(Iteration&& o) noexcept : s_(std::move(o.s_)) {}
    Iteration& operator=(Iteration&& o) noexcept {
      stop();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Iteration() { stop(); }

    // The next message, or none once the sequence has ended.
    std::optional<T> next() {
      if (!s_ || !s_->drained) return std::nullopt;
      std::optional<T> msg;
      bool drained = false;
      kit::Select(kit::OnRecv(s_->feed, [&](std::optional<T> v) { msg = std::move(v); }),
                  kit::OnRecv(s_->drained, [&](auto) { drained = true; }));
      // Once the topic has drained nothing more arrives: empty the buffer.
      if (drained) msg = s_->feed.TryRecv();
      return msg;
    }

   private:
    void stop() {
      if (s_) (void)s_->done.Close();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

 public:
  // Calls `yield(msg)` for each message until it returns false or the
  // sequence ends.
  template <class Y>
  void operator()(Y&& yield) const {
    Iteration it(s_);
    while (std::optional<T> msg = it.next()) {
      if (!yield(std::move(*msg))) return;
    }
  }

  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(const std::shared_ptr<State>& s) : it_(s), cur_(it_.next()) {}
    Iterator(Iterator&&) = default;
    Iterator& operator=(Iterator&&) = default;
    const T& operator*() const { return *cur_; }
    Iterator& operator++() {
      cur_ = it_.next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& i, std::default_sentinel_t) { return !i.cur_; }

   private:
    Iteration it_;
    std::optional<T> cur_;
  };

  // begin() starts the iteration; it stops when the iterator is destroyed.
  Iterator begin() const { return Iterator(s_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  explicit Sequence(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

template <class T>
Sequence<T> AsyncTopic<T>::Feed() {
  auto s = std::make_shared<typename Sequence<T>::State>();
  Subscriber<T> sub = [feed = s->feed, done = s->done](T msg) {
    bool stay = true;
    kit::Select(kit::OnSend(feed, std::move(msg)), kit::OnRecv(done, [&](auto) {
                  (void)feed.Close();
                  stay = false;
                }));
    return stay;
  };
  if (!Subscribe(std::move(sub))) s->drained = drainedSignal();
  return Sequence<T>(std::move(s));
}

}  // namespace tavrin
