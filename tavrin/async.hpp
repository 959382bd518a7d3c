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
// The engine. The topic composes one part per protocol, each in its own
// header under tavrin/internal/ with its contract, invariants and memory
// ordering: the per-thread shared hold (slots.hpp) and the close hand-shake
// on it (close.hpp), the per-producer hand-off queue (handoff.hpp), the
// cross-thread subscription order (subscription_order.hpp), the delivery
// loop's scheduling word (loop_state.hpp), the WithMaxPending limit
// (backlog.hpp), the failure policy (failure.hpp), the handle state of
// Connect (handle_state.hpp), the lanes (lane.hpp), a Feed's one-message
// box (feed_box.hpp) and the waiters of the awaitables (await.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/delivery.hpp"
#include "tavrin/errors.hpp"
#include "tavrin/executor.hpp"
#include "tavrin/failure.hpp"
#include "tavrin/internal/await.hpp"
#include "tavrin/internal/backlog.hpp"
#include "tavrin/internal/close.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/failure.hpp"
#include "tavrin/internal/feed_box.hpp"
#include "tavrin/internal/handoff.hpp"
#include "tavrin/internal/lane.hpp"
#include "tavrin/internal/loop_state.hpp"
#include "tavrin/internal/slots.hpp"
#include "tavrin/internal/subscription_order.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/stats.hpp"
#include "tavrin/subscription.hpp"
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
  // and delivery goes on (see WithOnFailure, tavrin/failure.hpp).
  FailureHook onFailure;
  // 0 by default: no limit. Otherwise the most accepted messages that may
  // wait for the delivery task at once (see WithMaxPending).
  int64_t maxPending = 0;
  // Empty by default. Hears, on the delivery task, of each episode of drops
  // of a lane (see tavrin/lane.hpp, WithOnSlowSubscriber).
  std::function<void(const SlowSubscriber&)> onSlowSubscriber;
  // Unbounded by default: the close waits for the lanes as long as they
  // need (see WithCloseTimeout).
  std::optional<std::chrono::nanoseconds> closeTimeout;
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

// WithOnSlowSubscriber returns an option that sets onSlowSubscriber to `fn`:
// called on the delivery task once per episode of drops of a lane (the
// first drop after the lane last had room), with the subscription's id and
// how many its lane has dropped. An empty `fn` does nothing.
inline AsyncTopicOption WithOnSlowSubscriber(std::function<void(const SlowSubscriber&)> fn) {
  return [fn = std::move(fn)](AsyncTopicOptions* o) { o->onSlowSubscriber = fn; };
}

// WithCloseTimeout returns an option that bounds how long the close waits
// for the lanes to deliver what they hold, counted from the moment the
// delivery task has delivered its last message. Past it, what lanes still
// hold is dropped (counted as dropped.closeTimeout) and onClose runs; a lane
// call running then finishes on its thread and gets nothing more. `d` of 0
// or less drops what lanes hold as soon as the delivery task is done.
template <class Rep, class Period>
AsyncTopicOption WithCloseTimeout(std::chrono::duration<Rep, Period> d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return [ns](AsyncTopicOptions* o) { o->closeTimeout = ns; };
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

// DeliverHere: a publisher that may run, on its own thread and at once, the
// delivery loop its publish woke, instead of handing it to the worker pool:
// a bridge's subscription thread, whose next message cannot come before it
// returns, saves the loop's trip through the pool. The run is the loop's
// own (one at a time, in order, with its hooks and its close), without its
// idle spin (nothing can come from this thread meanwhile), and hands the
// loop to the pool after kHerePasses passes that found work. Not API.
//
//   Error e = internal::DeliverHere([&] { return topic->Publish(v); }, [] { return idle(); });
//
// `here()` is asked only when the publish woke the loop: false hands it to
// the pool as usual (say while more input waits for this thread).
struct DeliveryHere {
  kit::internal::Task* woken = nullptr;
};
inline thread_local DeliveryHere* deliveryHere = nullptr;
inline thread_local bool runningHere = false;
inline constexpr int kHerePasses = 4;

template <class Publish, class Here>
auto DeliverHere(Publish&& publish, Here&& here) {
  DeliveryHere h;
  DeliveryHere* const saved = deliveryHere;
  deliveryHere = &h;
  auto result = publish();
  deliveryHere = saved;
  if (kit::internal::Task* t = h.woken) {
    if (!here()) {
      kit::internal::Pool::Get().Submit(t);
    } else {
      const bool savedHere = runningHere;
      runningHere = true;
      try {
        t->run(t);  // may free the topic
      } catch (const kit::TaskExit&) {
        // As on a pool worker: the task asked to end.
      } catch (...) {
        std::terminate();  // as an exception leaving a pool worker does
      }
      runningHere = savedHere;
    }
  }
  return result;
}
}  // namespace internal

template <class T>
class AsyncTopic;

template <class T>
[[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(
    kit::Context ctx, const std::vector<AsyncTopicOption>& opts);

template <class T>
class AsyncTopic : public std::enable_shared_from_this<AsyncTopic<T>>, private kit::internal::Task {
  static_assert(internal::kMovableMessage<T>,
                "tavrin: a topic stores each message once, so its message type must be a "
                "movable object type");
  struct Private {};

 public:
  // Use NewAsyncTopic.
  AsyncTopic(Private, AsyncTopicOptions o)
      : kit::internal::Task{&onRun},
        onClose_(std::move(o.onClose)),
        onSubscribe_(std::move(o.onSubscribe)) {
    if (o.onSlowSubscriber) {
      // User code on the delivery task: what the lanes hold is published first.
      slowHook_ = [this, hook = o.onSlowSubscriber](const SlowSubscriber& s) {
        publishLanes();
        hook(s);
      };
    }
    if (o.onFailure || o.maxPending > 0 || o.closeTimeout) {
      rare_ = std::make_unique<Rare>(std::move(o));
    }
  }
  AsyncTopic(const AsyncTopic&) = delete;
  AsyncTopic& operator=(const AsyncTopic&) = delete;
  ~AsyncTopic() {
    // Calls accepted but never delivered (the delivery task failed): free
    // their values.
    queue_.Drain([](Stored&) {},
                 [](uint8_t kind, void* p) {
                   if (kind == kSubscribe) delete static_cast<SubRecord*>(p);
                   return true;
                 });
  }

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
    if (internal::Backlog* b = backlog(); b && !b->TryTake()) return refuseFull(*b);
    return handOffMessage(msg);
  }
  Error Publish(T&& msg) {
    if (internal::Backlog* b = backlog(); b && !b->TryTake()) return refuseFull(*b);
    return handOffMessage(std::move(msg));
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
    return handOffMessage(msg);
  }
  Error PublishWait(const kit::Context& ctx, T&& msg) {
    if (Error e = awaitRoom(ctx)) return e;
    return handOffMessage(std::move(msg));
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
  class PublishAwaiter;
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
  Sequence<T> Feed();
  Sequence<T> Feed(const LaneOptions& lane);

 private:
  Sequence<T> feed(const LaneOptions* lane);

 public:
  // Close begins the close now, as the end of the topic's context would:
  // from now on calls are refused, what was accepted is still delivered,
  // then onClose runs on the delivery task. Returns at once; calling it
  // again, or after the context ended, does nothing. Safe from a subscriber.
  void Close() { closer(); }

  // WaitDrained waits until the topic has drained (its delivery task has
  // ended and onClose has returned) or `ctx` ends. Returns none once
  // drained, else an error wrapping ctx.Err(). It does not close the topic:
  // pair it with Close, or with the end of the topic's context. From the
  // topic's own delivery task (a subscriber or a hook) it cannot wait for
  // itself and returns an error wrapping ErrReentrantCall at once.
  Error WaitDrained(const kit::Context& ctx) {
    if (Drained()) return {};
    if (internal::deliveringTopic == this) {
      return kit::Errorf("async topic wait drained: %w", ErrReentrantCall);
    }
    bool drained = false;
    kit::Select(kit::OnRecv(drained_.Channel(), [&](auto) { drained = true; }),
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
  class DrainAwaiter;
  [[nodiscard]] DrainAwaiter WhenDrained(std::stop_token stop = {}) {
    return DrainAwaiter(this->shared_from_this(), std::move(stop), kit::Background());
  }
  [[nodiscard]] DrainAwaiter WhenDrained(const kit::Context& ctx) {
    return DrainAwaiter(this->shared_from_this(), ctx.Token(), ctx);
  }

  // Closed reports whether the topic refuses calls (its close has begun, or
  // its delivery task ended with an exception).
  bool Closed() const noexcept { return close_.Closed(); }

  // Drained reports whether the topic has drained: its delivery task has
  // ended and onClose has returned.
  bool Drained() const noexcept { return drained_.Drained(); }

  // Stats returns a snapshot of the topic's counters (tavrin/stats.hpp).
  // Never waits for the delivery task and writes nothing the publish path
  // reads.
  TopicStats Stats() const {
    TopicStats s;
    s.drained = Drained();  // first: once drained, what is read next is final
    s.closed = Closed();
    const bool taskEnded = taskEnded_.load(std::memory_order_acquire);
    // What the loop took before what publishers counted: never more taken
    // than published (tavrin/internal/counters.hpp).
    const uint64_t taken = taken_.Load();
    s.delivered = delivered_.Load();
    s.published = queue_.Pushed();
    s.failures = failures_.Load();
    s.subscribers = subscriberCount_.load(std::memory_order_relaxed);
    if (taskEnded) {
      s.dropped.taskEnded = s.published - s.delivered;
    } else {
      s.pending = static_cast<int64_t>(s.published - taken);
    }
    if (const internal::Backlog* b = backlog()) s.refusedFull = b->Refused();
    s.refusedClosed = refusedClosed_.load(std::memory_order_relaxed);
    std::lock_guard lock(lanesMu_);
    s.lanes.reserve(lanes_.size());
    for (const std::shared_ptr<Lane>& lane : lanes_) {
      s.lanes.push_back(lane->Stats());
      s.failures += s.lanes.back().failures;
    }
    return s;
  }

 private:
  friend std::shared_ptr<AsyncTopic> NewAsyncTopic<T>(kit::Context,
                                                      const std::vector<AsyncTopicOption>&);
  friend class Sequence<T>;

  // Kinds of hand-off entries besides messages: a subscription (a
  // SubRecord), and a barrier (a subscription count) that holds its
  // caller's later entries back until every subscription numbered up to it
  // has been registered (tavrin/internal/subscription_order.hpp).
  static constexpr uint8_t kSubscribe = 1;
  static constexpr uint8_t kBarrier = 2;

  // A subscription on its way to the delivery task; its number is its id.
  using Lane = internal::LaneState<T>;

  struct SubRecord {
    Subscriber<T> fn;  // empty for a lane: the lane holds it
    uint64_t number;
    std::shared_ptr<Lane> lane;
  };

  // A subscriber without a lane in the delivery task's list, with its
  // subscription's id.
  struct Entry {
    Subscriber<T> fn;
    uint64_t id;
  };

  // Subscribe (with a lane when `lane` is given), returning also the
  // subscription's id (its number).
  std::pair<Error, uint64_t> subscribe(Subscriber<T> fn, const LaneOptions* lane) {
    if (!fn) return {kit::Errorf("async topic subscribe: %w", ErrEmptySubscriber), 0};
    if (lane && lane->capacity <= 0) {
      return {kit::Errorf("async topic subscribe: %w", ErrInvalidLane), 0};
    }
    auto rec = std::make_unique<SubRecord>(SubRecord{std::move(fn), 0, nullptr});
    internal::ThreadSlot& me = internal::ThreadSlot::Mine();
    auto& part = queue_.PartOf(me);
    if (!close_.Enter(me)) return {kit::Errorf("async topic subscribe: %w", ErrTopicClosed), 0};
    internal::CallHold hold(close_, me);
    const uint64_t id = rec->number = numbers_.Next();
    if (lane) rec->lane = makeLane(std::move(rec->fn), id, *lane);
    queue_.PushPointer(part, kSubscribe, rec.get());
    rec.release();
    hold.Leave();
    wake();
    return {Error(), id};
  }

  // A new lane, listed for Stats.
  std::shared_ptr<Lane> makeLane(Subscriber<T> fn, uint64_t id, const LaneOptions& o) {
    auto lane = std::make_shared<Lane>(std::move(fn), id, o, rare_ ? rare_->onFailure : nullptr);
    lane->PublishBatchesTo(&filled_);  // before the delivery task sees the lane
    std::lock_guard lock(lanesMu_);
    lanes_.push_back(lane);
    return lane;
  }

  std::pair<Subscription, Error> connect(Subscriber<T> fn, const LaneOptions* lane) {
    return internal::connect<T>(
        std::move(fn), "async topic subscribe: %w",
        std::shared_ptr<std::atomic<bool>>(this->shared_from_this(), &sweepHandles_),
        [this, lane](Subscriber<T> g) { return subscribe(std::move(g), lane); });
  }

  // A queued message: the message itself when small, else its node.
  using Stored = internal::Envelope<T>;

  // What only some topics use, made only for them, so that an idle topic
  // stays small: WithOnFailure's policy and WithMaxPending's backlog.
  struct Rare {
    explicit Rare(AsyncTopicOptions&& o)
        : onFailure(o.onFailure), failure(std::move(o.onFailure)), closeTimeout(o.closeTimeout) {
      if (o.maxPending > 0) backlog = std::make_unique<internal::Backlog>(o.maxPending);
    }
    const FailureHook onFailure;  // a copy for each lane, which may outlive the topic
    internal::FailurePolicy failure;
    std::unique_ptr<internal::Backlog> backlog;
    const std::optional<std::chrono::nanoseconds> closeTimeout;
  };

  internal::Backlog* backlog() const noexcept { return rare_ ? rare_->backlog.get() : nullptr; }

  // The awaiter of every PublishAsync: the message sealed into it, off the
  // caller's stack.
  template <class U>
  PublishAwaiter publishAwaiter(std::stop_token stop, kit::Context ctx, U&& msg) {
    return PublishAwaiter(this->shared_from_this(), std::move(stop), std::move(ctx),
                          Stored(internal::Seal<T>(std::forward<U>(msg))));
  }

  // PublishWait's wait: takes a place in the backlog (if limited), waiting
  // for room, or says why not.
  Error awaitRoom(const kit::Context& ctx) {
    internal::Backlog* b = backlog();
    if (!b || b->TryTake()) return {};
    if (Closed() || internal::deliveringTopic == this) return refuseFull(*b);
    switch (b->WaitForRoom(ctx)) {
      case internal::Backlog::Wait::kTaken:
        return {};
      case internal::Backlog::Wait::kClosed:
        return refuseClosed();
      case internal::Backlog::Wait::kContextEnded:
      case internal::Backlog::Wait::kWaiting:  // never returned by WaitForRoom
        break;
    }
    return kit::Errorf("async topic publish: %w", ctx.Err());
  }

  // A publish that found no room: refused as closed once the topic refuses
  // calls (room may never come then), else as full.
  Error refuseFull(internal::Backlog& b) {
    if (Closed()) return refuseClosed();
    b.Refuse();
    return kit::Errorf("async topic publish: %w", ErrTopicFull);
  }

  Error refuseClosed() {
    refusedClosed_.fetch_add(1, std::memory_order_relaxed);
    return kit::Errorf("async topic publish: %w", ErrTopicClosed);
  }

  // Publish and PublishWait, once a place in the backlog (if limited) is
  // taken: a shared hold in the thread's slot; refused with ErrTopicClosed
  // once the close has begun, else the message goes into the thread's part
  // of the queue, after a subscription barrier when one is due. The
  // delivery task never waits here either: during Closing its calls are
  // refused at once, like everyone's.
  //
  // What runs on every call is a few loads and stores; the rare steps (a
  // refusal, a barrier, a thread's first call, a new block of the queue) are
  // calls of their own, so that the compiler can inline the rest into the
  // caller: a frame of its own costs about 40% more per call.
  template <class U>
  Error handOffMessage(U&& msg) {
    internal::ThreadSlot& me = internal::ThreadSlot::Mine();
    auto& part = queue_.PartOf(me);
    if (!close_.Enter(me)) [[unlikely]] {
      return refusePublish();
    }
    internal::CallHold hold(close_, me);
    if (const uint64_t barrier = numbers_.BarrierFor(internal::HandOff<Stored>::Mark(part)))
        [[unlikely]] {
      pushBarrier(part, barrier);
    }
    queue_.Push(part, internal::Seal<T>(std::forward<U>(msg)));
    hold.Leave();
    wake();
    return {};
  }

  // A publish refused by the close: its place in the backlog (if limited)
  // goes back.
  [[gnu::noinline]] Error refusePublish() {
    if (internal::Backlog* b = backlog()) b->Give(1, internal::deliveringTopic == this);
    return refuseClosed();
  }

  // The barrier that holds this thread's later entries behind the
  // subscriptions numbered up to `barrier`.
  [[gnu::noinline]] void pushBarrier(typename internal::HandOff<Stored>::Part& part,
                                     uint64_t barrier) {
    queue_.PushPointer(part, kBarrier, reinterpret_cast<void*>(static_cast<uintptr_t>(barrier)));
  }

  // Schedules the delivery loop after a push (tavrin/internal/loop_state.hpp).
  void wake() {
    if (!loop_.Wake()) return;
    if (internal::DeliveryHere* h = internal::deliveryHere; h && !h->woken) {
      h->woken = this;  // run by internal::DeliverHere once the publish returns
      return;
    }
    kit::internal::Pool::Get().Submit(this);
  }

  // The delivery loop's pool task: the topic itself.
  static void onRun(kit::internal::Task* t) {
    auto* topic = static_cast<AsyncTopic*>(t);
    // Marks this thread as the topic's delivery task while the loop runs
    // here; the topic may be freed once run returns, so nothing touches it.
    struct Mark {
      const void* saved = internal::deliveringTopic;
      explicit Mark(const void* p) { internal::deliveringTopic = p; }
      ~Mark() { internal::deliveringTopic = saved; }
    } mark(topic);
    topic->runLoop();
  }

  // Called by the close watcher's callback once the context ended: begins
  // the close and makes sure the loop runs to finish it.
  void closer() {
    if (!close_.Begin()) return;
    if (internal::Backlog* b = backlog()) b->Close();
    wake();
  }

  // The deleter of the users' pointer: closes the topic when the last user
  // reference goes, and lets go of the engine's reference at once (weak
  // pointers to the users' pointer must not keep the topic alive).
  struct LastUser {
    std::shared_ptr<AsyncTopic> core;
    void operator()(AsyncTopic*) {
      std::shared_ptr<AsyncTopic> last = std::move(core);
      last->closer();
    }
  };

  // What the delivery loop does after one pass.
  enum class Next {
    kAgain,     // look again at once
    kComeBack,  // a call it waits for is still placing its value: come back on the pool
    kIdle,      // went idle: the run ends and touches nothing more
    kEnd,       // the close is complete: end the topic
  };

  // One run of the delivery loop on a pool worker: passes until it goes
  // idle, comes back later, or ends the topic.
  void runLoop() {
    loop_.Run();
    Next next = Next::kAgain;
    try {
      int passes = 0;
      while ((next = pass()) == Next::kAgain) {
        if (internal::runningHere && ++passes == internal::kHerePasses) {
          // Others keep publishing: the pool goes on with their input, and
          // the thread that ran this (internal::DeliverHere) gets back to its own.
          kit::internal::Pool::Get().Submit(this);
          return;
        }
      }
    } catch (...) {
      // The delivery task is gone: refuse later calls rather than accept
      // them and never deliver them, and let the failure go on. Refused
      // before onClose, as on the normal path.
      close_.Refuse();
      if (internal::Backlog* b = backlog()) b->Close();
      failures_.Add();
      taskEnded_.store(true, std::memory_order_release);
      end();  // may free `this`
      throw;
    }
    if (next == Next::kComeBack) {
      // Nanoseconds, unless that caller was preempted: rather than hold
      // this worker, give the core to it and come back.
      std::this_thread::yield();
      kit::internal::Pool::Get().Submit(this);
    } else if (next == Next::kEnd) {
      end();  // may free `this`
    }
  }

  // One pass of the loop: drains what is queued, then looks at the close,
  // then waits briefly for input, then goes idle.
  Next pass() {
    blocked_ = false;
    if (drain() != 0) return Next::kAgain;
    if (rare_ && serveHeld() != 0) [[unlikely]]
      return Next::kAgain;
    if (blocked_) return Next::kComeBack;  // a barrier waits for a subscription being placed
    if (close_.Requested()) return closePass();
    if (!internal::runningHere && awaitInput()) return Next::kAgain;
    return lastLook() ? Next::kIdle : Next::kAgain;
  }

  // Once the close was requested: when every call that was inside its hold
  // has left, nothing can be added any more, so deliver the rest and end.
  // Every numbered subscription is in the queue then, so no barrier holds.
  Next closePass() {
    if (!close_.AllLeft()) return Next::kComeBack;
    do {
      blocked_ = false;
    } while (drain() != 0 || serveHeld() != 0 || blocked_);
    return Next::kEnd;
  }

  // The PublishAsync waiters that room was taken for (Backlog::Give): fired
  // only after one more sweep of the queue that begins after they were
  // held, and only when no barrier held that sweep up, so that what each
  // pushed before it waited, maybe from another thread's part, is delivered
  // before what it pushes once resumed (on this thread, or another). Returns
  // what it took and fired. Out of line: inlined, it made the loop's common
  // pass about 15% slower end to end (bench/end_to_end_bench.cpp, 4 cores).
  [[gnu::noinline]] std::size_t serveHeld() {
    internal::Backlog* b = backlog();
    if (!b || !b->AnyHeld()) return 0;
    b->Promote();
    std::size_t n = drain();
    publishLanes();  // the firing may resume a coroutine here
    if (!blocked_) n += b->FireHeld(false);
    return n;
  }

  // Announces the last look, looks, and goes idle unless something came.
  bool lastLook() {
    loop_.Checking();
    if (queue_.Empty() && !close_.Requested() && loop_.TryIdle()) return true;
    loop_.Resume();
    return false;
  }

  // Watches the queue and the close for a little while
  // (internal::SpinForInput); true once there is something to do. A stream that pauses only briefly
  // then goes on without a trip through the pool.
  bool awaitInput() const noexcept {
    return loop_.SpinForInput([this] { return !queue_.Empty() || close_.Requested(); });
  }

  // Takes what the queue holds, in one batch per part; returns how many
  // entries it took.
  std::size_t drain() {
    const std::size_t n =
        queue_.Drain([this](Stored& msg) { deliverMessage(msg); },
                     [this](uint8_t kind, void* p) { return takePointer(kind, p); });
    // The lanes are published once the queue is found empty, or every
    // kLaneBatch entries while it is not: so a lane gets a few hundred
    // messages at once however small each sweep is. Every way out of pass()
    // other than another pass comes after a sweep that found nothing.
    unpublished_ += n;
    if (n == 0 || unpublished_ >= kLaneBatch) publishLanes();
    return n;
  }

  // Offers the lanes what was stored for them since the last time, and
  // publishes what they were given (Lane::PublishBatchesTo), once per lane.
  // Called before any user code runs on this task too (a subscriber without
  // a lane, a hook, a firing), which might wait for a lane.
  void publishLanes() {
    offerLanes();
    unpublished_ = 0;
    if (!filled_.empty()) Lane::PublishListed(filled_);
  }

  // Offers every lane the messages stored since the last offer, all of one
  // run, with one call per lane: a lane costs the delivery task a call per
  // batch, not per message. Lanes that ended leave the list. Before a lane
  // joins the list or leaves it, before the run is let go, and before any
  // publishing.
  void offerLanes() {
    // Taken first: a hook called from an offer publishes, and finds none.
    const auto stretch = laneRuns_.TakeStretch();
    if (stretch.empty()) return;
    std::size_t kept = 0;
    for (Lane* lane : laneSubscribers_) {
      if (lane->Offer(stretch.run, stretch.from, stretch.to, slowHook_)) {
        laneSubscribers_[kept++] = lane;
      }
    }
    if (kept != laneSubscribers_.size()) {
      laneSubscribers_.resize(kept);
      noteCount();
    }
  }

  // A queued subscription or barrier; false leaves the barrier in place
  // (blocked_): the subscription it waits for is in another part.
  bool takePointer(uint8_t kind, void* p) {
    if (kind == kSubscribe) {
      addSubscriber(std::unique_ptr<SubRecord>(static_cast<SubRecord*>(p)));
      return true;
    }
    TAVRIN_DCHECK(kind == kBarrier);
    if (registered_.Passes(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)))) return true;
    blocked_ = true;
    return false;
  }

  void addSubscriber(std::unique_ptr<SubRecord> s) {
    registered_.Add(s->number);
    offerLanes();  // what came before the new subscription is not its own
    // One ended through its handle before it got here is not added (the
    // sweep below may already have run for it, for another subscription).
    if (Lane* lane = s->lane.get()) {
      if (!internal::endedThroughHandle<T>(lane->Fn())) laneSubscribers_.push_back(lane);
    } else if (!internal::endedThroughHandle<T>(s->fn)) {
      subscribers_.push_back(Entry{std::move(s->fn), s->number});
    }
    // Subscriptions ended through their handles leave before the count.
    if (sweepHandles_.load(std::memory_order_relaxed) &&
        sweepHandles_.exchange(false, std::memory_order_acq_rel)) {
      std::erase_if(subscribers_,
                    [](const Entry& e) { return internal::endedThroughHandle<T>(e.fn); });
      std::erase_if(laneSubscribers_,
                    [](const Lane* l) { return internal::endedThroughHandle<T>(l->Fn()); });
    }
    const auto count = subscriberCount();
    subscriberCount_.store(count, std::memory_order_relaxed);
    publishLanes();  // onSubscribe is user code
    if (!rare_ || !rare_->failure) {
      onSubscribe_(count);
      return;
    }
    if (!rare_->failure.Hook([&] { onSubscribe_(count); })) failures_.Add();
  }

  // Delivers a queued message to every subscriber, compacting the list in
  // place: the list is not moved out and back per message. While the topic
  // has lanes, the message is first stored in the lanes' run (laneRuns_),
  // once for all of them: a copy of a message that lanes copy
  // (internal::kLaneCopies), else a shared node of it (a boxed one without
  // moving the message itself). The lanes are offered it with the rest of
  // its stretch (offerLanes); the subscribers without a lane read it there,
  // once the lanes have it (they might wait for a lane).
  void deliverMessage(Stored& stored) {
    taken_.Add();
    if (internal::Backlog* b = backlog()) b->Give(1, true);
    if (!laneSubscribers_.empty()) {
      deliverWithLanes(stored);
    } else if constexpr (internal::kLaneCopies<T>) {
      // A small trivially copyable message is read from a copy on this
      // stack, not from its slot: the slot shares a cache line with those
      // its publisher is writing meanwhile, and every subscriber's read of
      // it would pull that line back from the publisher.
      const T local = stored;
      deliverTo(local);
    } else {
      deliverTo(internal::Open<T>(stored));
    }
    delivered_.Add();
  }

  // deliverMessage's part for a topic with lanes. Out of line, so that the
  // common pass of a topic without lanes stays small where it is inlined.
  [[gnu::noinline]] void deliverWithLanes(Stored& stored) {
    if (laneRuns_.Full()) offerLanes();  // the next Add lets the run go
    internal::LaneSpot<T> at;
    if constexpr (internal::kLaneCopies<T>) {
      at = laneRuns_.Add(static_cast<const T&>(stored));
    } else {
      at = laneRuns_.Add(share(stored));
    }
    if (!subscribers_.empty()) {
      publishLanes();
      deliverTo(internal::OpenLaneItem<T>(at.run->At(at.index)));
    }
  }

  int64_t subscriberCount() const noexcept {
    return static_cast<int64_t>(subscribers_.size() + laneSubscribers_.size());
  }

  // Publishes the lists' length for Stats once a delivery changed it.
  void noteCount() {
    const auto count = subscriberCount();
    if (count != subscriberCount_.load(std::memory_order_relaxed)) {
      subscriberCount_.store(count, std::memory_order_relaxed);
    }
  }

  static std::shared_ptr<const T> share(Stored& stored) {
    if constexpr (internal::kInlineMessage<T>) {
      return std::make_shared<const T>(std::move(stored));
    } else {
      return std::shared_ptr<const T>(std::move(stored));
    }
  }

  // Delivers `msg` to the subscribers without a lane.
  void deliverTo(const T& msg) {
    const internal::FailurePolicy* failure = rare_ && rare_->failure ? &rare_->failure : nullptr;
    if (!failure) {
      // The common topic: a plain call per subscriber (the list cannot
      // change during the pass: subscriptions reach it only between
      // messages), and the Stats count only when one left.
      if (internal::deliverCompacting(
              msg, subscribers_, [](const Entry& e, const T& m) { return e.fn(m); })) [[unlikely]] {
        noteCount();
      }
      return;
    }
    internal::deliverCompacting(msg, subscribers_, [&](const Entry& e, const T& m) {
      bool threw = false;
      const bool stays = failure->Subscriber([&] { return e.fn(m); }, e.id, &threw);
      if (threw) failures_.Add();
      return stays;
    });
    noteCount();
  }

  // Ends the delivery loop: seals the lanes and, once each has delivered
  // what it holds and no call runs on it (or the close's bound passed),
  // ends the topic (finish). Without lanes that is at once. May free `this`.
  void end() {
    publishLanes();  // a batch cut short by an exception
    laneRuns_.Release();
    loop_.Done();
    subscribers_.clear();
    laneSubscribers_.clear();
    // Every lane, also those whose subscription ended: a call may still run
    // on one of them, and onClose comes after the last delivery.
    std::vector<std::shared_ptr<Lane>> lanes;
    {
      std::lock_guard lock(lanesMu_);
      lanes = lanes_;
    }
    subscriberCount_.store(0, std::memory_order_relaxed);
    if (lanes.empty()) {
      finish();
      return;
    }
    // One count per lane, and one for this call, so that the last lane
    // cannot end the topic while this still sets the bound up.
    auto left = std::make_shared<std::atomic<std::size_t>>(lanes.size() + 1);
    auto done = [this, left] {
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
    };
    for (const std::shared_ptr<Lane>& lane : lanes) lane->Seal(done);
    if (rare_ && rare_->closeTimeout) {
      closeBound_ =
          kit::AfterFunc(std::max(*rare_->closeTimeout, std::chrono::nanoseconds(0)), [lanes] {
            for (const std::shared_ptr<Lane>& lane : lanes) lane->DropRest();
          });
    }
    done();  // may free `this`
  }

  // Ends the topic: calls onClose, then marks the topic drained (ending its
  // feeds) and lets go of the loop's own reference, which may free the
  // topic. The marking and the release happen however onClose ends, an
  // exception included.
  void finish() {
    (void)closeBound_.Stop();
    struct Drained {
      AsyncTopic* topic;
      ~Drained() {
        topic->drained_.Mark();
        std::shared_ptr<AsyncTopic> last = std::move(topic->keepAlive_);
      }
    } drained{this};
    onClose_();
  }

  // What callers read on every call comes first, apart from what the loop
  // writes (the hooks, read-only, lie between): calls then share no written
  // line with the loop but the state word.
  //
  // Shared holds for calls, marked in each caller's own slot, and the close
  // hand-shake on them.
  internal::CloseHandshake close_;
  internal::LoopState loop_;
  // Messages and subscriptions, one part per calling thread.
  internal::HandOff<Stored> queue_;
  internal::SubscriptionNumbers numbers_;
  const std::function<void()> onClose_;
  const std::function<void(int64_t)> onSubscribe_;
  // The delivery loop's: its subscribers without a lane and its lanes, each
  // in subscription order less leavers, and which numbered subscriptions it
  // has registered.
  std::vector<Entry> subscribers_;
  std::vector<Lane*> laneSubscribers_;  // owned by lanes_, which outlives the list
  internal::Registrations registered_;
  bool blocked_ = false;  // a barrier waits in this pass
  // The loop's counters, for Stats: messages taken off the queue and
  // delivered, failures, and the subscribers it holds.
  internal::OwnCounter taken_;
  internal::OwnCounter delivered_;
  internal::OwnCounter failures_;
  std::atomic<int64_t> subscriberCount_{0};
  std::atomic<bool> taskEnded_{false};  // the loop ended with an exception
  // The loop's own reference: the topic lives until its delivery loop ends.
  std::shared_ptr<AsyncTopic> keepAlive_;
  kit::Registration closeWatch_;
  internal::DrainSignal drained_;
  // Set when a subscription ended through its handle: the delivery task
  // sweeps its list before the next onSubscribe count.
  std::atomic<bool> sweepHandles_{false};
  std::atomic<uint64_t> refusedClosed_{0};  // only on the refusal path
  internal::LaneRunWriter<T> laneRuns_;     // the loop's: where it stores messages for the lanes
  std::vector<Lane*> filled_;               // the loop's: lanes with messages not yet published
  std::size_t unpublished_ = 0;             // the loop's: entries taken since the last publishing
  static constexpr std::size_t kLaneBatch = 256;
  std::function<void(const SlowSubscriber&)> slowHook_;  // onSlowSubscriber, for the lanes
  kit::Timer closeBound_;                                // the close's bound, while lanes drain
  // Every lane made, for Stats; guarded by lanesMu_.
  mutable std::mutex lanesMu_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::unique_ptr<Rare> rare_;
};

namespace internal {
// The error of a wait whose stop came: the error of the context it waited
// with (Background for a stop token), else kit::ErrCanceled.
inline Error canceled(const char* format, const kit::Context& ctx) {
  Error cause = ctx.Err();
  return kit::Errorf(format, cause ? cause : kit::ErrCanceled);
}
}  // namespace internal

// The awaiter of PublishAsync (see there).
template <class T>
class AsyncTopic<T>::PublishAwaiter
    : public internal::Awaitable<typename AsyncTopic<T>::PublishAwaiter, Error> {
  using Base = internal::Awaitable<PublishAwaiter, Error>;
  friend Base;
  friend class AsyncTopic<T>;
  using Wait = internal::Backlog::Wait;

 public:
  PublishAwaiter(PublishAwaiter&& o) noexcept
      : Base(std::move(o)),
        topic_(std::move(o.topic_)),
        ctx_(std::move(o.ctx_)),
        msg_(std::move(o.msg_)) {}
  ~PublishAwaiter() { this->leave(); }

 private:
  PublishAwaiter(std::shared_ptr<AsyncTopic> topic, std::stop_token stop, kit::Context ctx,
                 Stored msg)
      : Base(std::move(stop)),
        topic_(std::move(topic)),
        ctx_(std::move(ctx)),
        msg_(std::move(msg)) {}

  bool ready() {
    internal::Backlog* b = topic_->backlog();
    if (!b || b->TryTake()) return this->decide(topic_->handOffMessage(std::move(msg_)));
    if (topic_->Closed()) return this->decide(topic_->refuseFull(*b));
    if (this->stopRequested()) return this->decide(canceled());
    return false;
  }
  uint8_t poll(internal::AwaitNode* n) {
    return static_cast<uint8_t>(topic_->backlog()->PollRoom(n));
  }
  void cancel(internal::AwaitNode* n) { topic_->backlog()->CancelRoom(n); }
  void forget(internal::AwaitNode* n) { topic_->backlog()->ForgetRoom(n); }
  Error finish() {
    switch (static_cast<Wait>(this->node_.outcome)) {
      case Wait::kTaken:
        return topic_->handOffMessage(std::move(msg_));
      case Wait::kClosed:
        return topic_->refuseClosed();
      case Wait::kContextEnded:
      case Wait::kWaiting:
        break;
    }
    return canceled();
  }

  Error canceled() const { return internal::canceled("async topic publish: %w", ctx_); }

  std::shared_ptr<AsyncTopic> topic_;
  kit::Context ctx_;
  Stored msg_;
};

// The awaiter of WhenDrained (see there).
template <class T>
class AsyncTopic<T>::DrainAwaiter
    : public internal::Awaitable<typename AsyncTopic<T>::DrainAwaiter, Error> {
  using Base = internal::Awaitable<DrainAwaiter, Error>;
  friend Base;
  friend class AsyncTopic<T>;
  using Box = internal::DrainWait;

 public:
  DrainAwaiter(DrainAwaiter&& o) noexcept
      : Base(std::move(o)),
        topic_(std::move(o.topic_)),
        ctx_(std::move(o.ctx_)),
        box_(std::move(o.box_)) {}
  ~DrainAwaiter() { this->leave(); }

 private:
  DrainAwaiter(std::shared_ptr<AsyncTopic> topic, std::stop_token stop, kit::Context ctx)
      : Base(std::move(stop)), topic_(std::move(topic)), ctx_(std::move(ctx)) {}

  bool ready() {
    if (topic_->Drained()) return this->decide(Error());
    if (this->stopRequested()) return this->decide(canceled());
    // The listener first, then the wait: a drain that comes in between
    // marks the box, and poll sees it.
    box_ = std::make_shared<Box>();
    topic_->drained_.Listen(box_);
    return false;
  }
  uint8_t poll(internal::AwaitNode* n) { return static_cast<uint8_t>(box_->Poll(n, true)); }
  void cancel(internal::AwaitNode* n) { box_->Cancel(n, Box::kCancelled); }
  void forget(internal::AwaitNode* n) { box_->Forget(n); }
  Error finish() {
    if (this->node_.outcome == Box::kDrained) return Error();
    return canceled();
  }

  Error canceled() const { return internal::canceled("async topic wait drained: %w", ctx_); }

  std::shared_ptr<AsyncTopic> topic_;
  kit::Context ctx_;
  std::shared_ptr<Box> box_;
};

// NewAsyncTopic returns a new open topic bound to `ctx`, with its hooks set by
// applying `opts` in order to the do-nothing defaults. Starts the close
// watcher (a callback on `ctx`); the delivery loop runs only once there is
// input. Cannot fail.
template <class T>
std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx,
                                             const std::vector<AsyncTopicOption>& opts) {
  AsyncTopicOptions options;
  for (const AsyncTopicOption& opt : opts) {
    if (opt) opt(&options);
  }
  if (!options.onClose) options.onClose = [] {};
  if (!options.onSubscribe) options.onSubscribe = [](int64_t) {};
  // The engine's own reference (the delivery loop's, the watcher's weak
  // one) and the users' are counted apart: when the last user reference
  // goes nobody can publish any more, so the topic closes as if its
  // context had ended, drains, and is freed.
  auto core =
      std::make_shared<AsyncTopic<T>>(typename AsyncTopic<T>::Private{}, std::move(options));
  core->keepAlive_ = core;
  if (internal::Backlog* b = core->backlog()) {
    b->SetOwner(core);
    AsyncTopic<T>* topic = core.get();  // the backlog lives in the topic
    b->SetKick([topic] { topic->wake(); });
  }
  // A context that can never end (Background) needs no watcher.
  if (ctx.Token().stop_possible()) {
    std::weak_ptr<AsyncTopic<T>> weak = core;
    core->closeWatch_ = ctx.AfterDone([weak] {
      if (auto t = weak.lock()) t->closer();
    });
  }
  AsyncTopic<T>* raw = core.get();
  return std::shared_ptr<AsyncTopic<T>>(raw, typename AsyncTopic<T>::LastUser{std::move(core)});
}

// NewAsyncTopic with the options as separate arguments.
template <class T, class... O>
requires(std::is_convertible_v<O, AsyncTopicOption>&&...)
    [[nodiscard]] std::shared_ptr<AsyncTopic<T>> NewAsyncTopic(kit::Context ctx, O&&... opts) {
  return NewAsyncTopic<T>(
      std::move(ctx), std::vector<AsyncTopicOption>{AsyncTopicOption(std::forward<O>(opts))...});
}

// Received<T>: what awaiting a Feed's Next gives: a message, or why there
// is none. Tests true with a message:
//
//   while (auto m = co_await feed.Next()) use(*m);
//
// Err() is none with a message; else an error wrapping ErrTopicClosed (the
// feed has ended: the topic drained and everything was received, the
// subscription was refused or stopped), the stop's cause (kit::ErrCanceled,
// or the context's error), or ErrFeedBusy. A large message stays in its own
// node (tavrin/internal/envelope.hpp), off every stack.
template <class T>
class Received {
 public:
  explicit operator bool() const noexcept { return msg_.has_value(); }
  T& operator*() & noexcept { return internal::OpenMut<T>(*msg_); }
  const T& operator*() const& noexcept { return internal::Open<T>(*msg_); }
  T&& operator*() && noexcept { return std::move(internal::OpenMut<T>(*msg_)); }
  T* operator->() noexcept { return &**this; }
  const T* operator->() const noexcept { return &**this; }
  const Error& Err() const noexcept { return err_; }

 private:
  template <class>
  friend class Sequence;
  std::optional<internal::Envelope<T>> msg_;
  Error err_;
};

// Sequence<T>: the messages of one Feed subscription, iterated on the
// consumer's own thread, either with a callback
//
//   seq([&](int64_t v) { use(v); return keepGoing; });
//
// or with range-for, where `break` (or an exception) stops:
//
//   for (int64_t v : topic->Feed()) { ... }
//
// or awaited in a coroutine, which holds no thread while it waits:
//
//   while (auto m = co_await feed.Next()) use(*m);
//
// Stopping ends the subscription: a delivery waiting in the feed's
// subscriber is released at once, and from then on the feed never holds the
// delivery task. Until the consumer takes it, the feed buffers one message
// and then holds the delivery task in its subscriber (back-pressure on the
// whole topic; with a lane, on the lane only): iterate, or stop, promptly.
// Iteration also ends once the topic has drained and the feed's buffer is
// empty, at once if the topic was closed when Feed was called, and at once
// for a second iteration of the same sequence, or one after Next was
// awaited. A sequence dropped without ever being iterated stops its
// subscription; so does the last copy of one that was awaited. Copies share
// one subscription. Thread-safe.
template <class T>
class Sequence {
 private:
  friend class AsyncTopic<T>;

  // What the feed holds of each message: its own copy, inline when small,
  // else in a node (internal/envelope.hpp), so a message of any size stays
  // off the stacks on its way to the consumer.
  using Item = internal::Envelope<T>;
  using Box = internal::FeedBox<Item>;

  enum Mode : uint8_t { kUnused, kIterated, kAwaited };

  struct State {
    std::shared_ptr<Box> box = std::make_shared<Box>();
    std::atomic<uint8_t> mode{kUnused};
    ~State() { box->Stop(); }
  };

  // One pass over the feed; stops the feed when it ends.
  class Iteration {
   public:
    explicit Iteration(const std::shared_ptr<State>& s) {
      uint8_t unused = kUnused;
      if (s && s->mode.compare_exchange_strong(unused, kIterated, std::memory_order_acq_rel)) {
        s_ = s;
      }
    }
    Iteration(Iteration&& o) noexcept : s_(std::move(o.s_)) {}
    Iteration& operator=(Iteration&& o) noexcept {
      stop();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Iteration() { stop(); }

    // The next message, or none once the sequence has ended.
    std::optional<Item> next() {
      if (!s_) return std::nullopt;
      return s_->box->Take();
    }

   private:
    void stop() {
      if (s_) s_->box->Stop();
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
    while (std::optional<Item> msg = it.next()) {
      if (!yield(std::move(internal::OpenMut<T>(*msg)))) return;
    }
  }

  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    explicit Iterator(const std::shared_ptr<State>& s) : it_(s), cur_(it_.next()) {}
    Iterator(Iterator&&) = default;
    Iterator& operator=(Iterator&&) = default;
    const T& operator*() const { return internal::Open<T>(*cur_); }
    Iterator& operator++() {
      cur_ = it_.next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& i, std::default_sentinel_t) { return !i.cur_; }

   private:
    Iteration it_;
    std::optional<Item> cur_;
  };

  // begin() starts the iteration; it stops when the iterator is destroyed.
  Iterator begin() const { return Iterator(s_); }
  std::default_sentinel_t end() const { return {}; }

  // Next: `co_await feed.Next()` gives the next message (a Received<T>),
  // suspending, with no thread held, until one comes, the feed ends, or
  // `stop` is requested (`ctx` ends). A message already buffered is given
  // at once, without suspending. One awaiter at a time: another Next while
  // one waits, or while a thread iterates, gets ErrFeedBusy at once. A stop
  // requested before the wait begins ends it at once; a stop never takes a
  // message, which stays for the next Next. Awaiting keeps the subscription
  // for as long as a copy of the sequence (or an awaiter) lives: the feed
  // stops with the last. After the topic is gone every Next ends at once,
  // once the buffer is empty.
  //
  // Where it resumes: on the thread that made the message available (the
  // topic's delivery task, or the feed's lane task), that drained the topic
  // or that requested the stop, outside every lock; with
  // .ResumeOn(executor), posted there. Destroy a suspended coroutine on its
  // executor, or where nothing can resume it meanwhile: its awaiter then
  // leaves the feed, and nothing is taken for it. .Then(k) runs a Next
  // without a coroutine: k(Received<T>) once.
  class NextAwaiter;
  [[nodiscard]] NextAwaiter Next(std::stop_token stop = {}) const {
    return NextAwaiter(s_, std::move(stop), kit::Background());
  }
  [[nodiscard]] NextAwaiter Next(const kit::Context& ctx) const {
    return NextAwaiter(s_, ctx.Token(), ctx);
  }

 private:
  explicit Sequence(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

template <class T>
class Sequence<T>::NextAwaiter
    : public internal::Awaitable<typename Sequence<T>::NextAwaiter, Received<T>> {
  using Base = internal::Awaitable<NextAwaiter, Received<T>>;
  friend Base;
  friend class Sequence<T>;

 public:
  NextAwaiter(NextAwaiter&& o) noexcept
      : Base(std::move(o)),
        s_(std::move(o.s_)),
        ctx_(std::move(o.ctx_)),
        claimed_(std::exchange(o.claimed_, false)) {}
  ~NextAwaiter() {
    this->leave();
    release();
  }

 private:
  NextAwaiter(std::shared_ptr<State> s, std::stop_token stop, kit::Context ctx)
      : Base(std::move(stop)), s_(std::move(s)), ctx_(std::move(ctx)) {}

  bool ready() {
    if (!s_) return this->decide(ended(ErrTopicClosed));
    uint8_t mode = kUnused;
    if (!s_->mode.compare_exchange_strong(mode, kAwaited, std::memory_order_acq_rel) &&
        mode != kAwaited) {
      // Iterated by a thread: busy while that goes on, ended after.
      return this->decide(ended(s_->box->Stopped() ? ErrTopicClosed : ErrFeedBusy));
    }
    if (!s_->box->Claim()) return this->decide(ended(ErrFeedBusy));
    claimed_ = true;
    if (this->stopRequested()) return this->decide(canceled());
    switch (s_->box->Poll(&this->node_, false)) {
      case Box::kValue:
        return this->decide(take());
      case Box::kEnded:
        return this->decide(ended(ErrTopicClosed));
      case Box::kCancelled:
        return this->decide(canceled());
      case Box::kWaiting:
        break;
    }
    return false;
  }
  uint8_t poll(internal::AwaitNode* n) { return static_cast<uint8_t>(s_->box->Poll(n, true)); }
  void cancel(internal::AwaitNode* n) { s_->box->Cancel(n, Box::kCancelled); }
  void forget(internal::AwaitNode* n) { s_->box->Forget(n); }
  Received<T> finish() { return this->node_.outcome == Box::kCancelled ? canceled() : take(); }

  // The buffered message, or "ended" when there is none.
  Received<T> take() {
    std::optional<Item> m = s_->box->TakeNow();
    if (!m) return ended(ErrTopicClosed);
    Received<T> r;
    r.msg_.emplace(std::move(*m));
    return r;
  }
  static Received<T> ended(const Error& why) {
    Received<T> r;
    r.err_ = kit::Errorf("feed next: %w", why);
    return r;
  }
  Received<T> canceled() const {
    Received<T> r;
    r.err_ = internal::canceled("feed next: %w", ctx_);
    return r;
  }
  void release() {
    if (std::exchange(claimed_, false)) s_->box->Release();
  }

  std::shared_ptr<State> s_;
  kit::Context ctx_;
  bool claimed_ = false;
};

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
  if (subscribe(std::move(sub), onPool ? &*onPool : nullptr).first) {
    s->box->OnDrained();  // refused: the feed ends at once
  } else {
    drained_.Listen(s->box);
  }
  return Sequence<T>(std::move(s));
}

}  // namespace tavrin
