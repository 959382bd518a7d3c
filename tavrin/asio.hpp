// tavrin::asio: a topic's feeds and publishes as asio asynchronous
// operations, and asio executors and strands as the executors of lanes.
// Needs standalone asio (`#include <asio.hpp>`, namespace ::asio); the
// CMake target tavrin::asio brings it.
//
//   ::asio::co_spawn(io, [feed = topic->Feed()]() -> ::asio::awaitable<void> {
//     while (auto m = co_await tavrin::asio::async_next(feed, ::asio::use_awaitable)) use(*m);
//   }, ::asio::detached);
//   tavrin::Error e = co_await tavrin::asio::async_publish(topic, msg, ::asio::use_awaitable);
//   topic->Subscribe(fn, tavrin::WithLane().On(tavrin::asio::On(strand)));  // fn runs on the
//   strand
//
// Completion signatures: void(tavrin::Received<T>) for async_next and
// void(tavrin::Error) for async_publish, the values a Feed's Next and
// PublishAsync give a coroutine, rather than asio's void(std::error_code,
// T). The reasons: a message type need not be default-constructible (an
// error would have to come with some T); the end of a feed is its normal
// end, not a failure, so a use_awaitable loop ends on it instead of
// throwing; an error keeps its text and its wrap chain (kit::Is(m.Err(),
// tavrin::ErrTopicClosed)); a large message stays in its own node. Where a
// std::error_code is wanted, m.Err().code() and e.code() give one: none on
// success, tavrin::Errc::topic_closed, feed_busy, topic_full, or
// kit::Errc::canceled, which compares equal to std::errc::operation_canceled
// (as asio's operation_aborted does).
//
// Guarantees of async_next and async_publish, for any completion token
// (::asio::use_awaitable, ::asio::deferred, a callback, ...):
//  - The handler is called exactly once, on its associated executor, and
//    never inside the initiating call: a result that is there at once is
//    posted; one that comes later (from the topic's delivery task, a lane,
//    a close, a cancellation) is dispatched there. A callback with no
//    associated executor runs as ::asio::system_executor runs it; bind it
//    to a loop with ::asio::bind_executor.
//  - Until the handler runs, the operation counts as outstanding work of
//    that executor: io_context::run() does not return while a coroutine
//    waits for a feed. Keep that executor's context alive (not destroyed,
//    not stopped for good) until the handler has run: end the wait first
//    (close the topic, cancel the operation, or stop the feed).
//  - Cancellation: the handler's associated cancellation slot, when
//    connected, is wired to a std::stop_source whose token the wait
//    watches. Every cancellation type (terminal, partial, total) is
//    honoured: a cancelled Next takes no message (one that came meanwhile
//    stays for the next async_next) and a cancelled publish has published
//    nothing, so the operation leaves no side effect. It then ends with an
//    error wrapping kit::ErrCanceled. A result decided before the
//    cancellation arrives wins: the handler then gets the message, or the
//    publish's success. As asio requires of slots, start the operation and
//    emit its cancellation on the handler's executor (a coroutine's own
//    thread does both); the slot is cleared there before the handler runs.
//  - The operation's record (the handler, its work, its stop source) is
//    allocated with the handler's associated allocator; the awaiter it runs
//    (with the message, for a publish) is the topic's, with the default
//    one. Both are freed before the handler is called (the record, once
//    the initiating call has returned: always so for an operation started
//    on the handler's executor), so the handler may start the next
//    operation at once.
//
// A word on `||` of ::asio::experimental::awaitable_operators: when the
// other branch wins, a message that completed the async_next at the same
// instant is dropped by the operator, not by the feed. Where every message
// counts, cancel through a ::asio::cancellation_signal instead and look at
// each completion: a cancelled wait never takes a message.
#pragma once

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/is_executor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "tavrin/async.hpp"
#include "tavrin/errors.hpp"
#include "tavrin/executor.hpp"

namespace tavrin::asio {

namespace internal {

// Cancels one operation: the slot's handler. Runs on the thread that emits
// the signal; request_stop is safe from any thread, also after the wait has
// ended (nothing watches the token then).
struct Canceller {
  std::stop_source stop;
  void operator()(::asio::cancellation_type_t type) {
    constexpr auto kAny = ::asio::cancellation_type::terminal | ::asio::cancellation_type::partial |
                          ::asio::cancellation_type::total;
    if ((type & kAny) != ::asio::cancellation_type::none) stop.request_stop();
  }
};

// Operation<Handler, Result>: one asynchronous operation from its start to
// the call of its handler. Shared by the initiating call (while it runs)
// and the awaiter's continuation; the completion moves it to the handler's
// executor.
template <class Handler, class Result>
class Operation {
 public:
  using HandlerExecutor = ::asio::associated_executor_t<Handler>;
  using Slot = ::asio::associated_cancellation_slot_t<Handler>;

  explicit Operation(Handler&& h)
      : handler_(std::move(h)),
        work_(::asio::get_associated_executor(handler_)),
        slot_(::asio::get_associated_cancellation_slot(handler_)) {}

  template <class H>
  static std::shared_ptr<Operation> Make(H&& h) {
    auto alloc = ::asio::get_associated_allocator(h);
    return std::allocate_shared<Operation>(alloc, Handler(std::forward<H>(h)));
  }

  // The token the wait watches: one that can stop when the handler has a
  // connected cancellation slot, else one that never stops (and costs
  // nothing). On the initiating thread.
  std::stop_token Watch() {
    if (!slot_.is_connected()) return {};
    std::stop_source stop;
    std::stop_token token = stop.get_token();
    slot_.template emplace<Canceller>(Canceller{std::move(stop)});
    return token;
  }

  // The initiating call has returned: from now on a completion is not
  // inside it.
  void Started() noexcept { starting_.store(false, std::memory_order_release); }

  // The wait's continuation: on whatever thread completed it. The work
  // moves to this call and is let go only once the dispatch or post has
  // returned: the handler may run (on another thread) before that, and
  // until the work goes the context cannot run out of work, so nobody can
  // destroy it while this thread is still inside its queue.
  static void Complete(std::shared_ptr<Operation> op, Result r) {
    const ::asio::executor_work_guard<HandlerExecutor> work = std::move(op->work_);
    const bool inside = op->starting_.load(std::memory_order_acquire);
    auto fn = [op = std::move(op), r = std::move(r)]() mutable {
      Finish(std::move(op), std::move(r));
    };
    // Both are correct; dispatch saves a trip through the queue when the
    // completing thread already runs on the handler's executor. Inside the
    // initiating call the handler must not run: post.
    if (inside) {
      ::asio::post(work.get_executor(), std::move(fn));
    } else {
      ::asio::dispatch(work.get_executor(), std::move(fn));
    }
  }

 private:
  // On the handler's executor: clears the slot, lets the operation go, then
  // calls the handler.
  static void Finish(std::shared_ptr<Operation> op, Result r) {
    if (op->slot_.is_connected()) op->slot_.clear();
    Handler h = std::move(op->handler_);
    op.reset();
    std::move(h)(std::move(r));
  }

  Handler handler_;
  ::asio::executor_work_guard<HandlerExecutor> work_;
  Slot slot_;
  std::atomic<bool> starting_{true};
};

// Runs `awaiter` (a Feed's Next, or PublishAsync) for `handler`.
template <class Result, class Handler, class MakeAwaiter>
void Launch(Handler&& handler, MakeAwaiter&& make) {
  using Op = Operation<std::decay_t<Handler>, Result>;
  std::shared_ptr<Op> op = Op::Make(std::forward<Handler>(handler));
  std::forward<MakeAwaiter>(make)(op->Watch()).Then([op](Result r) mutable {
    Op::Complete(std::move(op), std::move(r));
  });
  op->Started();
}

template <class T>
struct InitiateNext {
  template <class Handler>
  void operator()(Handler&& handler, Sequence<T> feed) const {
    Launch<Received<T>>(std::forward<Handler>(handler),
                        [&feed](std::stop_token stop) { return feed.Next(std::move(stop)); });
  }
};

template <class T>
struct InitiatePublish {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<AsyncTopic<T>> topic, T msg) const {
    Launch<Error>(std::forward<Handler>(handler), [&topic, &msg](std::stop_token stop) {
      return topic->PublishAsync(std::move(stop), std::move(msg));
    });
  }
};

template <class E>
concept AsioExecutor = ::asio::execution::is_executor<E>::value || ::asio::is_executor<E>::value;

}  // namespace internal

// async_next: the next message of `feed` (a Feed's Sequence), as an asio
// asynchronous operation with the completion signature
// void(tavrin::Received<T>): what `co_await feed.Next()` gives. It ends with
// the next message, with an error wrapping ErrTopicClosed once the feed has
// ended (the topic drained and everything was received, or the feed was
// refused or stopped), kit::ErrCanceled once cancelled, or ErrFeedBusy while
// another wait of the same feed is pending (one at a time, as Next) or a
// thread iterates it. A buffered message completes it at once (the handler
// is still posted, never called inside). The operation holds a copy of the
// feed, so the subscription lives until it ends; nothing happens before it
// is started (with ::asio::deferred, until the deferred operation is
// launched). See the guarantees at the top of this file.
template <class T, ::asio::completion_token_for<void(Received<T>)> Token>
auto async_next(const Sequence<T>& feed, Token&& token) {
  return ::asio::async_initiate<Token, void(Received<T>)>(internal::InitiateNext<T>{}, token, feed);
}

// async_publish: topic->PublishAsync(msg) as an asio asynchronous operation
// with the completion signature void(tavrin::Error): none once the topic
// accepted `msg`; under WithMaxPending it waits, holding no thread, for
// room; an error wrapping ErrTopicClosed once the topic is closing or
// closed (also during the wait), or kit::ErrCanceled once cancelled (the
// message was then not published). `msg` is copied or moved into the
// operation when async_publish is called and published only once the
// operation is started. First come, first served among waiting publishers.
// The topic is given as a shared_ptr or by reference. Either way the
// operation holds the topic object until it completes; by reference it
// does not keep the topic open (as the caller's shared_ptr does: the last
// one closes it), so keep one until the operation has started.
template <class T, class M, ::asio::completion_token_for<void(Error)> Token>
requires std::constructible_from<T, M&&>
auto async_publish(const std::shared_ptr<AsyncTopic<T>>& topic, M&& msg, Token&& token) {
  return ::asio::async_initiate<Token, void(Error)>(internal::InitiatePublish<T>{}, token, topic,
                                                    T(std::forward<M>(msg)));
}
template <class T, class M, ::asio::completion_token_for<void(Error)> Token>
requires std::constructible_from<T, M&&>
auto async_publish(AsyncTopic<T>& topic, M&& msg, Token&& token) {
  return async_publish(topic.shared_from_this(), std::forward<M>(msg), std::forward<Token>(token));
}

// On: a tavrin::Executor that posts each callable to `ex` (an io_context's
// executor, a strand, any asio executor) with ::asio::post: never inside
// the posting call, run once when the context runs it, and what the poster
// did before is visible there, as tavrin/executor.hpp requires. Given to a
// lane, `WithLane().On(tavrin::asio::On(strand))`, the subscriber is called
// on the strand, one call at a time and in the topic's order; on a plain
// io_context executor run by several threads the calls still never overlap
// (the lane posts one run at a time), but may move between the threads.
//
// An idle lane has nothing posted, so it does not keep io_context::run()
// from returning: keep the loop running (a work guard) while messages may
// come. The context must outlive what may still post to it: the lane's
// subscription until it ends, or the topic until it has drained. A
// callable posted to a context that is stopped and never run again is
// lost: the lane then stops (tavrin/lane.hpp says what that costs).
//
// A Feed's lane runs on the worker pool whatever executor it names (its
// subscriber waits while the feed's buffer is full, which must never hold
// the loop its consumer resumes on): with async_next, the handler's
// executor is where a feed's messages arrive.
template <internal::AsioExecutor E>
[[nodiscard]] tavrin::Executor On(E ex) {
  return [ex = std::move(ex)](std::function<void()> f) {
    // The callable may run, and the context run out of work and be
    // destroyed, before post returns on this thread: the work held over
    // the call keeps it until then.
    const ::asio::executor_work_guard<E> work(ex);
    ::asio::post(ex, std::move(f));
  };
}

// On of an execution context (an io_context, a thread_pool): its executor.
template <class Context>
requires std::derived_from<Context, ::asio::execution_context> && requires(Context& c) {
  { c.get_executor() } -> internal::AsioExecutor;
}
[[nodiscard]] tavrin::Executor On(Context& ctx) { return On(ctx.get_executor()); }

}  // namespace tavrin::asio
