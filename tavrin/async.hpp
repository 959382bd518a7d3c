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
// delivery task, then fail. Closed: calls fail at once with an error built
// from "async topic publish: %w" / "async topic subscribe: %w" that wraps
// ErrTopicClosed. Drained: the delivery task has delivered everything it
// accepted and called onClose.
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
// Failures on the delivery task. If a subscriber or onSubscribe throws, the
// delivery loop ends: onClose is called as the exception leaves it, the
// topic closes (later calls fail as above; values still waiting are
// dropped), and the exception leaves the delivery task. An exception derived
// from kit::TaskExit then ends the task quietly; any other ends the process
// through std::terminate, as an exception escaping a std::thread does.
//
// A subscriber or hook must not call Publish or Subscribe on its own topic
// while the topic is closing: the call would wait for the close, which
// waits for the delivery task. A topic bound to a context that never ends
// lives, with its delivery loop, until the process exits. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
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

// AsyncTopicOptions: the hooks of an AsyncTopic.
struct AsyncTopicOptions {
  // Called once, on the delivery task, when the delivery loop has ended.
  std::function<void()> onClose = [] {};
  // Called on the delivery task after each subscription was registered, with
  // the number of subscribers the topic then holds.
  std::function<void(int64_t count)> onSubscribe = [](int64_t) {};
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

template <class T>
class Sequence;

template <class T>
class AsyncTopic;

template <class T>
std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx,
                                             const std::vector<AsyncTopicOption>& opts);

template <class T>
class AsyncTopic : public std::enable_shared_from_this<AsyncTopic<T>> {
  struct Private {};

 public:
  // Use NewAsyncTopic.
  AsyncTopic(Private, AsyncTopicOptions o) : options(std::move(o)) {}
  AsyncTopic(const AsyncTopic&) = delete;
  AsyncTopic& operator=(const AsyncTopic&) = delete;

  // Publish hands `msg` to the delivery task and returns without waiting for
  // delivery: none once accepted, else an error wrapping ErrTopicClosed.
  // While the topic is closing it first waits for the close. Allocates only
  // when the message has to wait (one record).
  Error Publish(T msg) { return handOff(publishCh, std::move(msg), "async topic publish: %w"); }

  // Subscribe hands `fn` to the delivery task, which appends it to its list
  // and then calls onSubscribe. Returns none once accepted, else an error
  // wrapping ErrTopicClosed.
  Error Subscribe(Subscriber<T> fn) {
    return handOff(subscribeCh, std::move(fn), "async topic subscribe: %w");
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
  // blocking, the hold passing to whoever takes the value.
  template <class V>
  Error handOff(const kit::Channel<V>& ch, V value, const char* refusal) {
    mu.lock_shared();
    if (closed) {
      mu.unlock_shared();
      return kit::Errorf(refusal, ErrTopicClosed);
    }
    ch.SendAsync(std::move(value), ReleaseHold{this});
    return {};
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
      finish();
      std::shared_ptr<AsyncTopic> last = std::move(keepAlive_);
      throw;
    }
    finish();
    std::shared_ptr<AsyncTopic> last = std::move(keepAlive_);  // may free `this` at scope end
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
      options.onSubscribe(static_cast<int64_t>(l.subscribers.size()));
    } else {
      if (!ok) {
        l.drainedPublish = true;
        l.pubCase = kit::RecvCase<T>(kit::Channel<T>(), {});
        return;
      }
      T msg = std::move(*l.pubCase.value());
      l.pubCase.value().reset();
      l.subscribers = internal::sequentialDeliveryNew(std::move(msg), l.subscribers);
    }
  }

  void finish() {
    loop_.subscribers.clear();
    options.onClose();
    std::lock_guard lock(drainMu_);
    drained_ = true;
    if (drainedCh_) (void)drainedCh_.Close();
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
};

// NewAsyncTopic returns a new open topic bound to `ctx`, with its hooks set by
// applying `opts` in order to the do-nothing defaults. Starts the close
// watcher (a callback on `ctx`) and the delivery loop (waiting for input, on
// no thread). Cannot fail.
template <class T>
std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx,
                                             const std::vector<AsyncTopicOption>& opts) {
  AsyncTopicOptions options;
  for (const AsyncTopicOption& opt : opts) opt(&options);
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
    std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx, O&&... opts) {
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
