// AwaitNode and AwaitQueue: the waiters of the topics' awaitables (a Feed's
// next message, room under WithMaxPending, a topic's drain) that hold no
// thread: a suspended coroutine or a continuation. Not API.
//
//   AwaitNode n;                       // in the awaiter, so in the coroutine frame
//   n.resume = ...; n.arg = ...;       // resumes the coroutine, or runs a continuation
//   { lock; if (!ready) q.Wait(&n); }  // the waiting side
//   { lock; w = q.TakeFirst(); }       // the side that makes it ready
//   AwaitQueue::Wake(w, keep, mu, q);  // outside the lock
//
// Contract.
//  - A node waits in one queue at a time and is fired at most once: by the
//    side that takes it out of the waiting list (a value, room, a close, a
//    drain, or its own cancellation). Its outcome is written under the
//    owner's lock before it is fired.
//  - Firing happens outside every lock: inline on the waking thread when the
//    node has no executor, else posted to the node's executor. A posted
//    firing checks, under the owner's lock, that the node is still there
//    (Forget may have removed it: the waiter was destroyed on its executor
//    meanwhile); `keep` keeps the owner alive until then.
//  - Forget removes a node from either list; the waiter calls it from its
//    destructor, so a coroutine destroyed while suspended is never resumed
//    through a post that was already on its way.
//
// Invariants. The lists are guarded by the owner's mutex. A node is in at
// most one of them; `waiting_` holds nodes not yet decided, `held_` and
// `firing_` nodes decided but kept back by the owner (Hold, Promote), and
// `posted_` nodes whose firing is posted to their executor and has not run
// yet; a node's `in` names the list it is in, so that taking a live node
// out is O(1). A node without an executor leaves every list when it is
// taken.
//
// Memory ordering: none of its own. Everything passes under the owner's
// mutex, and a post carries what the waker did before it to the executor's
// thread (the executor's contract, tavrin/executor.hpp).
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "tavrin/executor.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/error.hpp"

namespace tavrin::internal {

class AwaitList;

struct AwaitNode {
  // Resumes the waiter, once, outside every lock: resume(arg).
  void (*resume)(void*) = nullptr;
  void* arg = nullptr;
  // Where to fire; null or empty: inline on the waking thread.
  const Executor* executor = nullptr;
  // What the waker decided, for the owner's own use (written under its lock).
  uint8_t outcome = 0;
  // Its cancellation came (set under the owner's lock, also while not queued).
  bool cancelled = false;

  AwaitNode* prev = nullptr;
  AwaitNode* next = nullptr;
  const AwaitList* in = nullptr;  // the list it is in, if any

  bool posts() const noexcept { return executor && *executor; }
  void fire() { resume(arg); }
};

// A doubly linked list of nodes, first in first out.
class AwaitList {
 public:
  bool Empty() const noexcept { return head_ == nullptr; }

  void Push(AwaitNode* n) noexcept {
    n->in = this;
    n->next = nullptr;
    n->prev = tail_;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
  }

  AwaitNode* Pop() noexcept {
    AwaitNode* n = head_;
    if (n) Unlink(n);
    return n;
  }

  void Unlink(AwaitNode* n) noexcept {
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
    n->in = nullptr;
  }

  // Removes `n`, a live node, if it is in this list.
  bool Remove(AwaitNode* n) noexcept {
    if (n->in != this) return false;
    Unlink(n);
    return true;
  }

  // Removes `n` if it is in this list, without reading `n` unless it is:
  // for a posted firing, whose node may have been forgotten and freed
  // meanwhile. The list it searches holds only posts not yet run.
  bool RemoveIfListed(const AwaitNode* n) noexcept {
    for (AwaitNode* p = head_; p; p = p->next) {
      if (p == n) {
        Unlink(p);
        return true;
      }
    }
    return false;
  }

 private:
  AwaitNode* head_ = nullptr;
  AwaitNode* tail_ = nullptr;
};

class AwaitQueue {
 public:
  // Under the owner's lock.
  bool Empty() const noexcept { return waiting_.Empty(); }
  void Wait(AwaitNode* n) noexcept { waiting_.Push(n); }

  // Takes the first waiting node (null if none) to be fired with `outcome`.
  AwaitNode* TakeFirst(uint8_t outcome) noexcept {
    AwaitNode* n = waiting_.Pop();
    if (n) taken(n, outcome);
    return n;
  }

  // Takes `n` if it is waiting (false: someone else took it, or it never
  // waited).
  bool Take(AwaitNode* n, uint8_t outcome) noexcept {
    if (!waiting_.Remove(n)) return false;
    taken(n, outcome);
    return true;
  }

  // Hold: takes the first waiting node (null if none) with `outcome`, to be
  // fired later: held until Promote, then fired through TakeFiring.
  AwaitNode* Hold(uint8_t outcome) noexcept {
    AwaitNode* n = waiting_.Pop();
    if (n) {
      n->outcome = outcome;
      held_.Push(n);
    }
    return n;
  }
  bool AnyHeld() const noexcept { return !held_.Empty() || !firing_.Empty(); }
  // Promote: every node held so far is due to be fired.
  void Promote() noexcept {
    while (AwaitNode* n = held_.Pop()) firing_.Push(n);
  }
  // TakeFiring: the next node due (null if none), to be fired with Wake.
  AwaitNode* TakeFiring() noexcept {
    AwaitNode* n = firing_.Pop();
    if (n && n->posts()) posted_.Push(n);
    return n;
  }

  // Removes `n` from the queue: what it found it doing.
  enum class Forgot { kNothing, kWaiting, kHeld, kPosted };
  Forgot Forget(AwaitNode* n) noexcept {
    if (waiting_.Remove(n)) return Forgot::kWaiting;
    if (held_.Remove(n) || firing_.Remove(n)) return Forgot::kHeld;
    if (posted_.Remove(n)) return Forgot::kPosted;
    return Forgot::kNothing;
  }

  // Outside the lock: fires a node that was taken. `keep` owns what holds
  // `mu` and `q` (a posted firing runs later, maybe after every other owner
  // let go).
  template <class Mutex>
  static void Wake(AwaitNode* n, std::shared_ptr<void> keep, Mutex& mu, AwaitQueue& q) {
    if (!n->posts()) {
      n->fire();
      return;
    }
    (*n->executor)([keep = std::move(keep), &mu, &q, n] {
      bool still;
      {
        std::lock_guard lock(mu);
        still = q.posted_.RemoveIfListed(n);
      }
      if (still) n->fire();
    });
  }

 private:
  void taken(AwaitNode* n, uint8_t outcome) noexcept {
    n->outcome = outcome;
    if (n->posts()) posted_.Push(n);
  }

  AwaitList waiting_;
  AwaitList held_;
  AwaitList firing_;
  AwaitList posted_;
};

// WaitBox: the lock and the waiting list of an owner whose waiters a stop
// may end (a Feed's box, an awaited drain): Cancel and Forget, and the
// firing of a node taken out under the lock.
class WaitBox : public std::enable_shared_from_this<WaitBox> {
 public:
  // Cancel: `n`'s stop came: it ends with `outcome` (fired, if it waits)
  // and takes nothing.
  void Cancel(AwaitNode* n, uint8_t outcome) {
    bool taken;
    {
      std::lock_guard lock(mu_);
      n->cancelled = true;
      taken = waiters_.Take(n, outcome);
    }
    if (taken) wake(n);
  }

  // Forget: `n` goes away (its awaiter is destroyed): never fire it.
  void Forget(AwaitNode* n) {
    std::lock_guard lock(mu_);
    (void)waiters_.Forget(n);
  }

 protected:
  WaitBox() = default;
  ~WaitBox() = default;

  // Fires `w` (if any), taken out under the lock, after it was released.
  void wake(AwaitNode* w) {
    if (w) AwaitQueue::Wake(w, w->posts() ? shared_from_this() : nullptr, mu_, waiters_);
  }

  std::mutex mu_;
  AwaitQueue waiters_;
};

// Awaitable<D, R>: the shape of every awaiter of the topics: co_await it in
// a coroutine, or run it with a continuation (Then). D supplies
//   bool ready();                  decides at once (no wait) when it can
//   uint8_t poll(AwaitNode*);      queues the node unless it can decide now;
//                                  returns 0 while it waits
//   void cancel(AwaitNode*);       the stop token's request came
//   void forget(AwaitNode*);       the awaiter goes away
//   R finish();                    the result once fired (or decided by poll)
// and calls leave() first thing in its destructor. What ready() decides at
// once it hands to decide(r), which await_resume then returns.
//
// A stop token that can stop is watched while the awaiter waits; its
// callback only marks and fires the node, so a stop requested on any thread
// ends the wait promptly, and one requested before the wait began ends it
// without suspending. Not copyable; movable only before it starts.
template <class D, class R>
class Awaitable {
 public:
  bool await_ready() { return self().ready(); }
  bool await_suspend(std::coroutine_handle<> h) {
    return start([](void* a) { std::coroutine_handle<>::from_address(a).resume(); }, h.address());
  }
  R await_resume() {
    stop_.reset();
    if (decided_) return std::move(*decided_);
    return self().finish();
  }

  // ResumeOn: the coroutine resumes (or the continuation runs) on `ex`
  // instead of the thread that completed the wait. A wait that completes at
  // once (await_ready) never suspends and stays on the calling thread.
  D&& ResumeOn(Executor ex) && {
    executor_ = std::move(ex);
    return std::move(self());
  }

  // Then runs the wait without a coroutine: `k(R)` is called once, here if
  // it completes at once, else on the thread that completes it (or on the
  // executor given to ResumeOn). The awaiter is moved into a record that
  // lives until then.
  template <class K>
  void Then(K&& k) && {
    struct Record {
      D a;
      std::decay_t<K> k;
      static void run(void* p) {
        std::unique_ptr<Record> r(static_cast<Record*>(p));
        R result = r->a.await_resume();
        std::decay_t<K> k = std::move(r->k);
        r.reset();
        k(std::move(result));
      }
    };
    auto r = std::make_unique<Record>(Record{std::move(self()), std::forward<K>(k)});
    if (r->a.await_ready() || !r->a.start(&Record::run, r.get())) {
      Record::run(r.release());
      return;
    }
    (void)r.release();  // the completing side runs it
  }

 protected:
  explicit Awaitable(std::stop_token st) noexcept : token_(std::move(st)) {}
  Awaitable(Awaitable&& o) noexcept
      : token_(std::move(o.token_)),
        executor_(std::move(o.executor_)),
        decided_(std::move(o.decided_)) {}
  Awaitable& operator=(Awaitable&&) = delete;
  ~Awaitable() = default;

  bool stopRequested() const noexcept { return token_.stop_requested(); }

  // decide: ready() has the result at once. Returns true, for ready().
  bool decide(R r) {
    decided_.emplace(std::move(r));
    return true;
  }

  void leave() {
    stop_.reset();  // waits for a callback running on another thread
    if (started_) self().forget(&node_);
  }

  AwaitNode node_;

 private:
  D& self() noexcept { return static_cast<D&>(*this); }

  // Starts the wait: true once queued (resume(arg) follows), false when it
  // was decided meanwhile (the caller goes on at once).
  bool start(void (*resume)(void*), void* arg) {
    node_.resume = resume;
    node_.arg = arg;
    node_.executor = &executor_;
    started_ = true;
    // The callback may run here, at once: it then only marks the node, and
    // poll sees the mark.
    if (token_.stop_possible()) stop_.emplace(token_, Canceller{&self(), &node_});
    const uint8_t outcome = self().poll(&node_);
    if (outcome != 0) node_.outcome = outcome;
    return outcome == 0;
  }

  struct Canceller {
    D* d;
    AwaitNode* n;
    void operator()() const { d->cancel(n); }
  };

  std::stop_token token_;
  Executor executor_;
  std::optional<R> decided_;
  bool started_ = false;
  std::optional<std::stop_callback<Canceller>> stop_;
};

// The error of a wait whose stop came: the error of the context it waited
// with (Background for a stop token), else kit::ErrCanceled.
inline kit::Error canceled(const char* format, const kit::Context& ctx) {
  kit::Error cause = ctx.Err();
  return kit::Errorf(format, cause ? cause : kit::ErrCanceled);
}

}  // namespace tavrin::internal
