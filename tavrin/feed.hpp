// Feed: the messages of one AsyncTopic subscription as a sequence its
// consumer iterates on its own thread, or awaits in a coroutine. Made by
// AsyncTopic::Feed (tavrin/async.hpp).
//
//   for (int64_t v : topic->Feed()) { if (v == 42) break; }
//   while (auto m = co_await feed.Next()) use(*m);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "tavrin/errors.hpp"
#include "tavrin/internal/await.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/feed_box.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin {

template <class T>
class AsyncTopic;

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
//
// A Feed whose subscription was refused (the topic was closed, or its lane's
// capacity was not positive) says why: its iteration ends at once, Err()
// returns the refusal, and every Next ends with an error wrapping it. Id() is the subscription's
// id, as Subscription::Id is (0 when refused): the id a lane's statistics and slow-subscriber
// reports carry.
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
    Error refused;    // why the subscription was refused; set before the feed is shared
    uint64_t id = 0;  // the subscription's; set before the feed is shared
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
  // sequence ends (a refused feed ends at once: see Err).
  template <class Y>
  void operator()(Y&& yield) const {
    Iteration it(s_);
    while (std::optional<Item> msg = it.next()) {
      if (!yield(std::move(internal::OpenMut<T>(*msg)))) return;
    }
  }

  // Err returns why the feed's subscription was refused (an error wrapping
  // ErrTopicClosed or ErrInvalidLane), or none. Thread-safe.
  Error Err() const { return s_ ? s_->refused : Error(); }

  // Id returns the feed's subscription id, 0 when it was refused.
  // Thread-safe.
  uint64_t Id() const noexcept { return s_ ? s_->id : 0; }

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
    if (s_->refused) return this->decide(ended(s_->refused));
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

}  // namespace tavrin
