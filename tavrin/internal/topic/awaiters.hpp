// The awaiters of an AsyncTopic: PublishAsync's, which waits for room under
// WithMaxPending, and WhenDrained's. Not API: the calls that make them are
// documented in tavrin/async.hpp. Each holds the topic's memory (not the
// topic: it does not keep it open) through the extras' shared anchor, and
// waits as an AwaitNode (tavrin/internal/await.hpp), holding no thread.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

#include "tavrin/errors.hpp"
#include "tavrin/internal/await.hpp"
#include "tavrin/internal/backlog.hpp"
#include "tavrin/internal/drain.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/topic/extras.hpp"
#include "tavrin/kit/context.hpp"

namespace tavrin::internal {

// The awaiter of PublishAsync.
template <class T>
class PublishAwaiter : public Awaitable<PublishAwaiter<T>, Error> {
  using Base = Awaitable<PublishAwaiter, Error>;
  friend Base;
  using Wait = Backlog::Wait;
  using Engine = TopicEngine<T>;

 public:
  PublishAwaiter(std::shared_ptr<Engine> topic, std::stop_token stop, kit::Context ctx,
                 Envelope<T> msg)
      : Base(std::move(stop)),
        topic_(std::move(topic)),
        ctx_(std::move(ctx)),
        msg_(std::move(msg)) {}
  PublishAwaiter(PublishAwaiter&& o) noexcept
      : Base(std::move(o)),
        topic_(std::move(o.topic_)),
        ctx_(std::move(o.ctx_)),
        msg_(std::move(o.msg_)) {}
  ~PublishAwaiter() { this->leave(); }

 private:
  Backlog* backlog() const noexcept {
    return topic_->Limited() ? topic_->extras()->BacklogOf() : nullptr;
  }
  bool ready() {
    Backlog* b = backlog();
    if (!b || b->TryTake()) return this->decide(topic_->handOffMessage(std::move(msg_)));
    if (topic_->Closed()) return this->decide(topic_->refuseFull());
    if (this->stopRequested()) return this->decide(canceled());
    return false;
  }
  uint8_t poll(AwaitNode* n) { return static_cast<uint8_t>(backlog()->PollRoom(n)); }
  void cancel(AwaitNode* n) { backlog()->CancelRoom(n); }
  void forget(AwaitNode* n) { backlog()->ForgetRoom(n); }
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

  std::shared_ptr<Engine> topic_;
  kit::Context ctx_;
  Envelope<T> msg_;
};

// The awaiter of WhenDrained.
template <class T>
class DrainAwaiter : public Awaitable<DrainAwaiter<T>, Error> {
  using Base = Awaitable<DrainAwaiter, Error>;
  friend Base;
  using Box = DrainWait;
  using Engine = TopicEngine<T>;

 public:
  DrainAwaiter(std::shared_ptr<Engine> topic, std::stop_token stop, kit::Context ctx)
      : Base(std::move(stop)), topic_(std::move(topic)), ctx_(std::move(ctx)) {}
  DrainAwaiter(DrainAwaiter&& o) noexcept
      : Base(std::move(o)),
        topic_(std::move(o.topic_)),
        ctx_(std::move(o.ctx_)),
        box_(std::move(o.box_)) {}
  ~DrainAwaiter() { this->leave(); }

 private:
  bool ready() {
    if (topic_->Drained()) return this->decide(Error());
    if (this->stopRequested()) return this->decide(canceled());
    // The listener first, then the wait: a drain that comes in between
    // marks the box, and poll sees it.
    box_ = std::make_shared<Box>();
    topic_->EnsureExtras().Drain().Listen(box_);
    return false;
  }
  uint8_t poll(AwaitNode* n) { return static_cast<uint8_t>(box_->Poll(n, true)); }
  void cancel(AwaitNode* n) { box_->Cancel(n, Box::kCancelled); }
  void forget(AwaitNode* n) { box_->Forget(n); }
  Error finish() {
    if (this->node_.outcome == Box::kDrained) return Error();
    return canceled();
  }

  Error canceled() const { return internal::canceled("async topic wait drained: %w", ctx_); }

  std::shared_ptr<Engine> topic_;
  kit::Context ctx_;
  std::shared_ptr<Box> box_;
};

}  // namespace tavrin::internal
