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
// the topic is Closing: calls are refused at once, while everything
// accepted before is still delivered. Closing and Closed calls fail with an
// error built from "async topic publish: %w" / "async topic subscribe: %w"
// that wraps ErrTopicClosed. Drained: the delivery task has delivered
// everything it accepted and called onClose; feeds end and the topic is
// freed once its users let go, however onClose ended.
//
// Guarantees:
//  - Every call that returned none is delivered: an accepted message reaches
//    every subscriber registered at the time the delivery task takes it,
//    even when that happens after the context ended.
//  - onClose is called exactly once, after the last delivery and the last
//    onSubscribe call. Every subscriber call and both hooks run on the
//    delivery task, one at a time: subscribers of one topic need no locks
//    among themselves.
//  - Order per caller: what one thread does in sequence reaches the delivery
//    task in that order, Subscribe and Publish alike. Messages one thread
//    publishes one after another reach every subscriber in that order, and
//    after `Subscribe(fn); Publish(x);` on one thread, fn receives x. Calls
//    of different threads are not ordered against each other; to order
//    them, wait for onSubscribe (or a delivery) before the other thread's
//    call. A subscription whose Subscribe returned before another thread's
//    Publish began receives that message.
//  - onSubscribe gets the number of subscribers right after the new one was
//    added (those that left meanwhile are not counted).
//  - A steady stream of calls cannot put the close off: once the context has
//    ended, every new call is refused.
//
// Cost. Publish marks a shared hold in the calling thread's own slot (one
// atomic exchange on a line that thread owns; no counter shared between
// publishers), tests the closing mark, and appends the message to the
// thread's own part of the topic's hand-off queue, which it reuses: in a
// steady stream it allocates nothing and writes no line another publisher
// writes. A pending small message costs its size rounded up to a pointer
// plus one byte (9 bytes for an 8-byte message); a large one, a pointer plus
// one byte in the queue and its node (tavrin/internal/envelope.hpp). Publish
// then reads the delivery
// loop's state word and schedules the loop on the worker pool only when it
// was idle; the loop takes each part's queued calls in one batch. The close
// watcher is a callback on the context and holds no thread; an idle topic
// holds no thread either: its delivery loop runs on the pool only while it
// has input.
//
// The close sets the topic's closing mark (from then on calls are refused),
// lets the calls that were inside their hold at that moment finish their
// hand-off (a few nanoseconds; the delivery loop checks their slots, no
// thread waits), then the loop delivers what is queued and calls onClose.
//
// Leaving. A subscriber leaves by returning false, or from outside through
// the Subscription handle that Connect returns (tavrin/subscription.hpp).
//
// Mistakes get an error at the call: Subscribe of an empty callback returns
// an error wrapping ErrEmptySubscriber; an empty hook does nothing.
// Subscribers must be copyable, and message types movable; a Feed needs a
// copyable message type (compile-time errors say so).
//
// Failures on the delivery task. By default, if a subscriber or onSubscribe
// throws, the delivery loop ends: the topic closes (later calls fail as
// above; values still waiting are dropped), onClose is called as the
// exception leaves it, and the exception leaves the delivery task. An
// exception derived from kit::TaskExit then ends the task quietly; any other
// ends the process through std::terminate, as an exception escaping a
// std::thread does. With WithOnFailure the failure goes to that hook
// instead: a throwing subscriber is removed and delivery goes on for
// everyone else.
//
// Overload. By default the backlog is unbounded and Publish never blocks.
// WithMaxPending(n) bounds it: Publish then refuses with ErrTopicFull, and
// PublishWait waits for room, once n accepted messages wait.
//
// Coroutines. PublishAsync, WhenDrained and a Feed's Next are awaitables:
// a coroutine suspended in one holds no thread, resumes outside every
// lock on the thread that made it ready (or on the executor given to
// ResumeOn), and can be cancelled through a stop token or a context. Each
// also runs with a plain continuation (Then).
//
// Lifetime. NewAsyncTopic returns the users' pointer: when its last copy
// goes, nobody can publish any more, so the topic closes as if its context
// had ended (what was accepted is delivered, then onClose) and is freed once
// drained. Feeds and Subscription handles do not keep it open; a subscriber
// that holds a pointer to its own topic does (the topic then lives until its
// context ends or Close is called). Thread-safe.
//
// The engine. A topic is its core engine (tavrin/internal/topic/engine.hpp:
// the shared hold and the close hand-shake, the per-producer hand-off
// queue, the subscription order, the delivery loop's state word, the
// direct subscribers) and, only once a feature is used, its extras
// (tavrin/internal/topic/extras.hpp: hooks, lanes, the backlog limit, the
// failure policy, the close bound, drain listeners). A topic with no
// options and direct subscribers only pays for the core: its delivery
// pass tests one pointer and runs no feature code.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/async_options.hpp"
#include "tavrin/delivery.hpp"
#include "tavrin/errors.hpp"
#include "tavrin/executor.hpp"
#include "tavrin/failure.hpp"
#include "tavrin/feed.hpp"
#include "tavrin/internal/topic/awaiters.hpp"
#include "tavrin/internal/topic/engine.hpp"
#include "tavrin/internal/topic/extras.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/subscription.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

template <class T>
class AsyncTopic;

template <class T>
[[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(
    kit::Context ctx, const std::vector<AsyncTopicOption>& opts);

// AsyncTopic<T>: see the header comment. Made by NewAsyncTopic.
template <class T>
class AsyncTopic final : private internal::TopicEngine<T> {
  static_assert(internal::kMovableMessage<T>,
                "tavrin: a topic stores each message once, so its message type must be a "
                "movable object type");

 public:
  AsyncTopic(const AsyncTopic&) = delete;
  AsyncTopic& operator=(const AsyncTopic&) = delete;

  // Publish hands `msg` to the delivery task and returns without waiting for
  // delivery: none once accepted; an error wrapping ErrTopicClosed once the
  // topic is closing or closed (at once, without waiting, and whether or not
  // it is full); with WithMaxPending, an error wrapping ErrTopicFull while
  // the limit is reached (the message is then not accepted). Allocates nothing in a
  // steady stream: only a thread's first call on the topic makes its part
  // of the queue, and the part grows while calls pile up.
  //
  // The message is stored once, off the caller's stack (internal/envelope.hpp):
  // Publish(const T&) copies it in, Publish(T&&) moves it in, and every
  // subscriber reads that one message.
  Error Publish(const T& msg) requires std::is_copy_constructible_v<T> {
    if (this->Limited() && !takePlace()) [[unlikely]]
      return this->refuseFull();
    return this->handOffMessage(msg);
  }
  Error Publish(T&& msg) {
    if (this->Limited() && !takePlace()) [[unlikely]]
      return this->refuseFull();
    return this->handOffMessage(std::move(msg));
  }

  // PublishWait is Publish that, while the WithMaxPending limit is reached,
  // waits for room or for `ctx` to end instead of refusing. Returns none once
  // accepted, an error wrapping ErrTopicClosed (also at once when the topic
  // begins its close during the wait, or its delivery task ends: room may
  // never come then), or one wrapping ctx.Err(). From the topic's own
  // delivery task it cannot wait for itself and refuses with ErrTopicFull as
  // Publish does.
  Error PublishWait(const kit::Context& ctx,
                    const T& msg) requires std::is_copy_constructible_v<T> {
    if (Error e = awaitRoom(ctx)) return e;
    return this->handOffMessage(msg);
  }
  Error PublishWait(const kit::Context& ctx, T&& msg) {
    if (Error e = awaitRoom(ctx)) return e;
    return this->handOffMessage(std::move(msg));
  }

  // PublishAsync is PublishWait for a coroutine: `co_await
  // topic->PublishAsync(msg)` waits for room under WithMaxPending without
  // holding a thread and ends with PublishWait's errors: none once
  // accepted, one wrapping ErrTopicClosed, or, once `ctx` ends (or `stop`
  // is requested), one wrapping ctx.Err() (kit::ErrCanceled for a stop
  // token). The message is stored in the awaiter, off the stack (copied in
  // from an lvalue, moved from an rvalue). Without a limit, or with room, it
  // completes at once without suspending. Also from the topic's own delivery
  // task: a suspended coroutine holds no thread, so it cannot deadlock.
  //
  // Where it resumes: on the delivery task once it has made room, or on the
  // thread that closed the topic or ended `ctx`, outside every lock; with
  // .ResumeOn(executor), posted there. First come, first served among
  // suspended publishers. Order: what one coroutine publishes one after
  // another is delivered in that order, also when a wait moves it to
  // another thread (room is given to it only once what it published before
  // has been taken); a coroutine that moves to another thread for any other
  // reason is ordered as calls of different threads are. A coroutine
  // destroyed while suspended leaves the queue (destroy it on its executor,
  // or where nothing can resume it); a place taken for it that it never used
  // is given back. .Then(k) runs it without a coroutine: k(Error) once. The
  // awaiter keeps the topic's memory, not the topic, alive: the topic still
  // closes when its last user lets go, and the wait then ends with
  // ErrTopicClosed.
  using PublishAwaiter = internal::PublishAwaiter<T>;
  [[nodiscard]] PublishAwaiter PublishAsync(const T& msg) requires std::is_copy_constructible_v<T> {
    return publishAwaiter({}, kit::Background(), msg);
  }
  [[nodiscard]] PublishAwaiter PublishAsync(T&& msg) {
    return publishAwaiter({}, kit::Background(), std::move(msg));
  }
  [[nodiscard]] PublishAwaiter PublishAsync(const kit::Context& ctx,
                                            const T& msg) requires std::is_copy_constructible_v<T> {
    return publishAwaiter(ctx.Token(), ctx, msg);
  }
  [[nodiscard]] PublishAwaiter PublishAsync(const kit::Context& ctx, T&& msg) {
    return publishAwaiter(ctx.Token(), ctx, std::move(msg));
  }
  [[nodiscard]] PublishAwaiter PublishAsync(std::stop_token stop,
                                            const T& msg) requires std::is_copy_constructible_v<T> {
    return publishAwaiter(std::move(stop), kit::Background(), msg);
  }
  [[nodiscard]] PublishAwaiter PublishAsync(std::stop_token stop, T&& msg) {
    return publishAwaiter(std::move(stop), kit::Background(), std::move(msg));
  }

  // Subscribe hands `fn` to the delivery task, which appends it to its list
  // and then calls onSubscribe. Returns none once accepted, an error wrapping
  // ErrEmptySubscriber for an empty `fn` (nothing is registered), else, as
  // Publish, an error wrapping ErrTopicClosed. Allocates one record for the
  // callback.
  Error Subscribe(Subscriber<T> fn) { return subscribe(std::move(fn), nullptr).first; }

  // Subscribe with a lane (tavrin/lane.hpp): `fn` gets a queue and a task of
  // its own, so that it cannot hold the other subscribers. Also refuses a
  // lane capacity of 0 or less with an error wrapping ErrInvalidLane.
  Error Subscribe(Subscriber<T> fn, const LaneOptions& lane) {
    return subscribe(std::move(fn), &lane).first;
  }

  // Subscribe of any callable: checked at compile time (copyable, takes a T,
  // returns bool), then subscribed as above.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>) Error Subscribe(F&& fn) {
    return Subscribe(internal::asSubscriber<T>(std::forward<F>(fn)));
  }
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>) Error
      Subscribe(F&& fn, const LaneOptions& lane) {
    return Subscribe(internal::asSubscriber<T>(std::forward<F>(fn)), lane);
  }

  // Connect is Subscribe that also returns a handle on the subscription:
  // Unsubscribe() (or the handle's destructor) ends it from outside, with
  // the promise written in tavrin/subscription.hpp. A refused subscription
  // returns its error, as Subscribe would, and an empty handle.
  [[nodiscard]] std::pair<Subscription, Error> Connect(Subscriber<T> fn) {
    return connect(std::move(fn), nullptr);
  }

  // Connect with a lane, as Subscribe with a lane.
  [[nodiscard]] std::pair<Subscription, Error> Connect(Subscriber<T> fn, const LaneOptions& lane) {
    return connect(std::move(fn), &lane);
  }

  // Connect of any callable, checked at compile time as Subscribe is.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>)
      [[nodiscard]] std::pair<Subscription, Error> Connect(F&& fn) {
    return Connect(internal::asSubscriber<T>(std::forward<F>(fn)));
  }
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Subscriber<T>>)
      [[nodiscard]] std::pair<Subscription, Error> Connect(F&& fn, const LaneOptions& lane) {
    return Connect(internal::asSubscriber<T>(std::forward<F>(fn)), lane);
  }

  // Feed subscribes now and returns a sequence of the messages delivered to
  // that subscription from then on; see Sequence. With a lane, a feed that
  // is held and not iterated holds its lane only, not the topic. A Feed's
  // lane runs on the pool whatever executor the options name: to resume a
  // coroutine consumer on an executor, give it to Next's ResumeOn.
  [[nodiscard]] Sequence<T> Feed();
  [[nodiscard]] Sequence<T> Feed(const LaneOptions& lane);

 private:
  Sequence<T> feed(const LaneOptions* lane);

 public:
  // Close begins the close now, as the end of the topic's context would:
  // from now on calls are refused, what was accepted is still delivered,
  // then onClose runs on the delivery task. Returns at once; calling it
  // again, or after the context ended, does nothing. Safe from a subscriber.
  void Close() { this->closer(); }

  // WaitDrained waits until the topic has drained (its delivery task has
  // ended and onClose has returned) or `ctx` ends. Returns none once
  // drained, else an error wrapping ctx.Err(). It does not close the topic:
  // pair it with Close, or with the end of the topic's context. From the
  // topic's own delivery task, a lane's task or a hook (anything that runs
  // on the topic's behalf) it cannot wait for itself and returns an error
  // wrapping ErrReentrantCall at once.
  //
  // One exception to "no call of the topic's runs once drained": with
  // WithCloseTimeout, a lane's call that overstays the bound goes on on its
  // thread past onClose and the drain. Its lane then still shows it pending
  // (Stats().lanes), and Unsubscribe on its handle waits for it; state the
  // call uses must outlive it.
  Error WaitDrained(const kit::Context& ctx) {
    if (Drained()) return {};
    if (this->InsideThis()) {
      return kit::Errorf("async topic wait drained: %w", ErrReentrantCall);
    }
    bool drained = false;
    kit::Select(kit::OnRecv(this->EnsureExtras().Drain().Channel(), [&](auto) { drained = true; }),
                kit::OnRecv(ctx.Done()));
    if (drained || Drained()) return {};
    return kit::Errorf("async topic wait drained: %w", ctx.Err());
  }

  // WhenDrained is WaitDrained for a coroutine: `co_await
  // topic->WhenDrained()` suspends, holding no thread, until the topic has
  // drained; none then, or, once `stop` is requested (`ctx` ends), an error
  // wrapping kit::ErrCanceled (ctx.Err()). Completes at once when drained
  // already. It resumes on the thread that drains the topic (its delivery
  // task, after onClose) or that requests the stop, outside every lock;
  // with .ResumeOn(executor), there. Also from a subscriber: it cannot
  // deadlock, but it resumes only after the topic has drained.
  using DrainAwaiter = internal::DrainAwaiter<T>;
  [[nodiscard]] DrainAwaiter WhenDrained(std::stop_token stop = {}) {
    return DrainAwaiter(this->EnsureExtras().Shared(), std::move(stop), kit::Background());
  }
  [[nodiscard]] DrainAwaiter WhenDrained(const kit::Context& ctx) {
    return DrainAwaiter(this->EnsureExtras().Shared(), ctx.Token(), ctx);
  }

  // Closed reports whether the topic refuses calls (its close has begun, or
  // its delivery task ended with an exception).
  bool Closed() const noexcept { return Engine::Closed(); }

  // Drained reports whether the topic has drained: its delivery task has
  // ended and onClose has returned.
  bool Drained() const noexcept { return Engine::Drained(); }

  // shared_from_this returns a pointer that keeps the topic's memory, not
  // the topic: unlike the users' pointer from NewAsyncTopic, holding it does
  // not keep the topic open. For code that holds a topic by reference and
  // must keep it alive (a bridge, a registration). Allocates the topic's
  // extras on its first call. Thread-safe.
  std::shared_ptr<AsyncTopic> shared_from_this() {
    return std::shared_ptr<AsyncTopic>(this->EnsureExtras().Shared(), this);
  }
  std::shared_ptr<const AsyncTopic> shared_from_this() const {
    return const_cast<AsyncTopic*>(this)->shared_from_this();
  }
  std::weak_ptr<AsyncTopic> weak_from_this() { return shared_from_this(); }
  std::weak_ptr<const AsyncTopic> weak_from_this() const { return shared_from_this(); }

  // Stats returns a snapshot of the topic's counters (tavrin/stats.hpp).
  // Never waits for the delivery task and writes nothing the publish path
  // reads.
  TopicStats Stats() const {
    TopicStats s;
    this->CoreStats(s);
    if (const Extras* x = this->extras()) x->AddStats(s);
    return s;
  }

 private:
  using Engine = internal::TopicEngine<T>;
  using Extras = internal::TopicExtras<T>;
  using Stored = internal::Envelope<T>;
  using SubRecord = typename Engine::SubRecord;
  using LaneRecord = typename Extras::LaneRecord;
  friend Engine;
  friend class Sequence<T>;
  friend std::shared_ptr<AsyncTopic> NewAsyncTopic<T>(kit::Context,
                                                      const std::vector<AsyncTopicOption>&);

  explicit AsyncTopic(bool limited) : Engine(limited) {}
  ~AsyncTopic() = default;

  // A place in the backlog of a limited topic.
  bool takePlace() { return this->extras()->BacklogOf()->TryTake(); }

  // Subscribe (with a lane when `lane` is given), returning also the
  // subscription's id (its number).
  std::pair<Error, uint64_t> subscribe(Subscriber<T> fn, const LaneOptions* lane) {
    if (!fn) return {kit::Errorf("async topic subscribe: %w", ErrEmptySubscriber), 0};
    if (lane && lane->capacity <= 0) {
      return {kit::Errorf("async topic subscribe: %w", ErrInvalidLane), 0};
    }
    uint64_t id = 0;
    if (!lane) {
      auto rec = std::make_unique<SubRecord>(SubRecord{std::move(fn), 0});
      id = this->handOffRecord(Engine::kSubscribe, rec.get(), [&](uint64_t n) { rec->number = n; });
      if (id != 0) rec.release();
    } else {
      Extras& x = this->EnsureExtras();
      auto rec = std::make_unique<LaneRecord>();
      id = this->handOffRecord(Engine::kExtra, rec.get(), [&](uint64_t n) {
        rec->number = n;
        rec->lane = x.MakeLane(std::move(fn), n, *lane);
      });
      if (id != 0) rec.release();
    }
    if (id == 0) return {kit::Errorf("async topic subscribe: %w", ErrTopicClosed), 0};
    return {Error(), id};
  }

  std::pair<Subscription, Error> connect(Subscriber<T> fn, const LaneOptions* lane) {
    return internal::connect<T>(
        std::move(fn), "async topic subscribe: %w", this->EnsureExtras().SweepFlag(),
        [this, lane](Subscriber<T> g) { return subscribe(std::move(g), lane); });
  }

  // The awaiter of every PublishAsync: the message sealed into it, off the
  // caller's stack.
  template <class U>
  PublishAwaiter publishAwaiter(std::stop_token stop, kit::Context ctx, U&& msg) {
    return PublishAwaiter(this->EnsureExtras().Shared(), std::move(stop), std::move(ctx),
                          Stored(internal::Seal<T>(std::forward<U>(msg))));
  }

  // PublishWait's wait: takes a place in the backlog (if limited), waiting
  // for room, or says why not.
  Error awaitRoom(const kit::Context& ctx) {
    if (!this->Limited()) return {};
    internal::Backlog* b = this->extras()->BacklogOf();
    if (b->TryTake()) return {};
    if (Closed() || this->InsideThis()) return this->refuseFull();
    switch (b->WaitForRoom(ctx)) {
      case internal::Backlog::Wait::kTaken:
        return {};
      case internal::Backlog::Wait::kClosed:
        return this->refuseClosed();
      case internal::Backlog::Wait::kContextEnded:
      case internal::Backlog::Wait::kWaiting:  // never returned by WaitForRoom
        break;
    }
    return kit::Errorf("async topic publish: %w", ctx.Err());
  }

  // The deleter of the users' pointer: when the last user lets go, nobody
  // can publish any more, so the topic closes; the users' count goes.
  struct LastUser {
    void operator()(AsyncTopic* t) const {
      t->closer();
      t->Unref();
    }
  };
};

// NewAsyncTopic returns a new open topic bound to `ctx`, with its hooks set by
// applying `opts` in order to the do-nothing defaults. Starts the close
// watcher (a callback on `ctx`); the delivery loop runs only once there is
// input. A topic with no options holds only its core. Cannot fail.
template <class T>
std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx,
                                             const std::vector<AsyncTopicOption>& opts) {
  AsyncTopicOptions options;
  internal::applyOptions(options, opts);
  // The users' control block holds one count of the engine's (it closes the
  // topic and lets go of that count when the last user reference goes);
  // the delivery loop holds another until the topic has drained.
  auto* topic = new AsyncTopic<T>(options.maxPending > 0);
  if (options.onClose || options.onSubscribe || options.onFailure || options.maxPending > 0 ||
      options.onSlowSubscriber || options.closeTimeout) {
    topic->MakeExtras([&] { return new internal::TopicExtras<T>(*topic, std::move(options)); });
  }
  topic->WatchClose(ctx.Token());
  return std::shared_ptr<AsyncTopic<T>>(topic, typename AsyncTopic<T>::LastUser{});
}

// NewAsyncTopic with the options as separate arguments.
template <class T, class... O>
requires(std::is_convertible_v<O, AsyncTopicOption>&&...)
    [[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx, O&&... opts) {
  return NewAsyncTopic<T>(
      std::move(ctx), std::vector<AsyncTopicOption>{AsyncTopicOption(std::forward<O>(opts))...});
}

template <class T>
Sequence<T> AsyncTopic<T>::Feed() {
  return feed(nullptr);
}

template <class T>
Sequence<T> AsyncTopic<T>::Feed(const LaneOptions& lane) {
  return feed(&lane);
}

template <class T>
Sequence<T> AsyncTopic<T>::feed(const LaneOptions* lane) {
  static_assert(std::is_copy_constructible_v<T>,
                "tavrin: a Feed keeps its own copy of each message, so its message type must be "
                "copyable (use std::shared_ptr<const U> for a type that is not)");
  using Item = typename Sequence<T>::Item;
  auto s = std::make_shared<typename Sequence<T>::State>();
  Subscriber<T> sub = [box = s->box](const T& msg) {
    return box->Put(Item(internal::Seal<T>(msg)));
  };
  // The feed's subscriber waits while the box is full, for a consumer that
  // may resume on the very executor a lane would run it on: a Feed's lane
  // always runs on the pool (ResumeOn is where its consumer resumes).
  std::optional<LaneOptions> onPool;
  if (lane) {
    onPool = *lane;
    onPool->executor = nullptr;
  }
  auto [err, id] = subscribe(std::move(sub), onPool ? &*onPool : nullptr);
  if (err) {
    s->refused = kit::Errorf("async topic feed: %w", err);
    s->box->OnDrained();  // refused: the feed ends at once
  } else {
    s->id = id;
    this->EnsureExtras().Drain().Listen(s->box);
  }
  return Sequence<T>(std::move(s));
}

}  // namespace tavrin
