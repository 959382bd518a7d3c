// Cancellation contexts: a done signal, never-ending, cancellable or with a
// deadline, that children share with their parent.
//
//   auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::seconds(1));
//   kit::Select(kit::OnRecv(work, ...), kit::OnRecv(ctx.Done(), ...));
//   auto reg = ctx.AfterDone([] { ... });   // runs once when ctx ends
//   cancel();                               // any number of times, any thread
//
// Guarantees:
//  - A context ends once: when its cancel function is first called, its
//    deadline passes, or its parent ends, whichever comes first. Err() then
//    tells why (ErrCanceled or ErrDeadlineExceeded; a child takes its
//    parent's reason) and Done() is closed; before that Err() is none.
//  - It ends that way whoever still holds it: a context whose handles were
//    all dropped still ends at its deadline or with its parent (and one made
//    by FromStopToken when its stop is requested) for whoever still holds one
//    of its AfterDone Registrations, its Done() channel or its Token() (see
//    "Who keeps a context alive" for the one exception).
//  - Err() is set before Done() closes and before any AfterDone callback
//    runs.
//  - AfterDone callbacks run once, on the thread that ends the context (the
//    canceller, a task started by the timer thread, or the thread that ended
//    the parent), or at once in AfterDone if the context has ended already.
//    No thread waits for them.
//  - Background() never ends.
//  - Contexts are built on std::stop_source: Token() hands out a
//    std::stop_token that is stopped when the context ends, and
//    FromStopToken binds a context to code that already uses stop tokens.
//
// Who keeps a context alive, and what it costs:
//  - Its handles (Context, CancelFunc) and Registrations keep it and all its
//    ancestors alive.
//  - Until it ends, a context is also kept alive by what can end it: its
//    pending deadline timer (until the deadline) and its parent's list of
//    live children (until the parent ends or is itself freed; Background
//    keeps no list). Nothing of this points back up, so contexts that can no
//    longer end and that nobody holds are freed: there are no cycles.
//  - A context made by FromStopToken is kept alive by its own handles and
//    Registrations and those of its descendants, not by the stop source
//    (whose end without a stop could never be noticed): hold one of them.
//  - Ending releases everything at once: the deadline timer (its queue entry
//    and function), the place in the parent's list, the children, the link
//    to the stop source. A cancelled context keeps nothing beyond the
//    handles that still refer to it.
//  - A context that is never cancelled stays until its deadline, or for as
//    long as its parent lives: about 500 bytes each with a deadline (its
//    state, Done() channel, stop state and timer; the perf suite's
//    Memory_DeadlineContext, heap_bytes_per_live_context, gave 506 on all
//    15 cores at cc7a6f2). Call the cancel function once done with a
//    context.
// Context is a cheap copyable handle. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/error.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/kit/timer.hpp"

namespace tavrin::kit {

// Why a context ended. Never destroyed, like the other error values.
// Their kinds: Errc::canceled and Errc::deadline_exceeded.
inline const Error& ErrCanceled = *new Error(New("context canceled", Errc::canceled));
inline const Error& ErrDeadlineExceeded =
    *new Error(New("context deadline exceeded", Errc::deadline_exceeded));

namespace internal {

struct RegistrationBase {
  virtual ~RegistrationBase() = default;
};

// An AfterDone callback, and the handle that keeps its context alive: a
// registered callback must run when the context ends, whoever else let go.
template <class F>
struct StopRegistration final : RegistrationBase {
  StopRegistration(std::shared_ptr<const void> ctx, std::stop_token t, F f)
      : keep(std::move(ctx)), cb(std::move(t), std::move(f)) {}
  std::shared_ptr<const void> keep;  // declared first: the callback is withdrawn first
  std::stop_callback<F> cb;
};

class ContextState {
 public:
  struct Never {};

  // A context that never ends.
  explicit ContextState(Never) : src_(std::nostopstate), done_(Channel<Empty>::Make(0)) {}

  // A context that can end; `deadline` is the one it reports.
  explicit ContextState(std::optional<Clock::time_point> deadline)
      : deadline_(deadline), done_(Channel<Empty>::Make(0)) {}

  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  // Ends the context with `reason`, unless it has ended already. The caller
  // holds a reference, so the state outlives the call.
  void cancel(const Error& reason) {
    Timer timer;
    std::weak_ptr<ContextState> parent;
    std::vector<std::shared_ptr<ContextState>> children;
    std::unique_ptr<RegistrationBase> link;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = reason;
      timer = std::move(timer_);
      parent = std::move(parent_);
      children.swap(children_);
      for (auto& c : children) c->slot_ = kNotQueued;
      link = std::move(link_);
    }
    (void)timer.Stop();  // gives back its function (and our reference) and its queue entry
    leave(parent);
    (void)done_.Close();
    src_.request_stop();  // AfterDone callbacks and the callbacks on Token()
    for (auto& c : children) c->cancel(reason);
    // `link` may be the stop-source callback running this very call; it is
    // withdrawn here, as the last thing that touches it.
  }

  Error err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  const Channel<Empty>& done() const noexcept { return done_; }
  std::stop_token token() const noexcept { return src_.get_token(); }
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
  bool canEnd() const noexcept { return src_.stop_possible(); }

  // Keeps `t` (a deadline timer whose function holds this state) until the
  // context ends; stops it at once if it has ended already.
  void setTimer(Timer t) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        timer_ = std::move(t);
        return;
      }
    }
    (void)t.Stop();
  }

  // Keeps `link` (the callback on a stop source) until the context ends.
  void setLink(std::unique_ptr<RegistrationBase> link) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        link_ = std::move(link);
        return;
      }
    }
    link.reset();
  }

  // Makes `child` end with `parent`: the parent's list owns the child until
  // either ends. A child of an ended parent is cancelled with its reason.
  static void attach(const std::shared_ptr<ContextState>& parent,
                     const std::shared_ptr<ContextState>& child) {
    if (!parent->canEnd()) return;  // Background: nothing to follow
    Error ended;
    {
      std::lock_guard plock(parent->mu_);
      if (parent->err_) {
        ended = parent->err_;
      } else {
        std::lock_guard clock(child->mu_);  // parent before child, always
        if (child->err_) return;            // already ended by its own deadline
        child->parent_ = parent;
        child->slot_ = parent->children_.size();
        parent->children_.push_back(child);
        return;
      }
    }
    child->cancel(ended);
  }

 private:
  // Takes this context out of its parent's list of live children.
  void leave(const std::weak_ptr<ContextState>& weakParent) {
    std::shared_ptr<ContextState> parent = weakParent.lock();
    if (!parent) return;
    std::shared_ptr<ContextState> self;  // dropped outside the parent's lock
    std::lock_guard lock(parent->mu_);
    if (slot_ == kNotQueued) return;  // the parent is ending and took its list
    auto& list = parent->children_;
    self = std::move(list[slot_]);
    if (slot_ + 1 != list.size()) {
      list[slot_] = std::move(list.back());
      list[slot_]->slot_ = slot_;
    }
    list.pop_back();
    slot_ = kNotQueued;
    if (list.capacity() > 64 && list.size() < list.capacity() / 4) list.shrink_to_fit();
  }

  mutable ParkingMutex mu_;
  Error err_;
  const std::optional<Clock::time_point> deadline_;
  Timer timer_;                                          // pending deadline timer
  std::weak_ptr<ContextState> parent_;                   // whose list we are in
  std::size_t slot_ = kNotQueued;                        // our index there; under the parent's mu_
  std::vector<std::shared_ptr<ContextState>> children_;  // live children
  std::unique_ptr<RegistrationBase> link_;               // FromStopToken: the stop-source callback
  std::stop_source src_;
  Channel<Empty> done_;
};

// What a handle (Context, CancelFunc, Registration) points at: the state, and
// the parent's handle, so that a held context keeps every context that can
// still end it alive. States never point at handles: no cycles.
struct ContextHandle {
  std::shared_ptr<ContextState> state;
  std::shared_ptr<const void> parent;
};

// Returns a pointer to `st` that owns a handle of it.
inline std::shared_ptr<ContextState> makeHandle(std::shared_ptr<ContextState> st,
                                                std::shared_ptr<const void> parentHandle) {
  ContextState* raw = st.get();
  auto h = std::make_shared<ContextHandle>(ContextHandle{std::move(st), std::move(parentHandle)});
  return std::shared_ptr<ContextState>(std::move(h), raw);
}

}  // namespace internal

// Registration: owns an AfterDone callback, and keeps its context alive so
// that the callback runs when the context ends, even if every other handle
// was dropped. Destroying it (or Reset) before the context ends withdraws the
// callback; if the callback is running on another thread at that moment, the
// destructor waits for it to finish.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  void Reset() noexcept { p_.reset(); }

 private:
  friend class Context;
  explicit Registration(std::unique_ptr<internal::RegistrationBase> p) : p_(std::move(p)) {}
  std::unique_ptr<internal::RegistrationBase> p_;
};

class Context {
 public:
  // Done returns a channel that is closed when the context ends; never
  // closed for Background().
  const Channel<Empty>& Done() const noexcept { return s_->done(); }

  // Err returns none while the context runs, then why it ended.
  Error Err() const { return s_->err(); }

  // Deadline returns the time the context ends by itself, if it has one.
  std::optional<Clock::time_point> Deadline() const noexcept { return s_->deadline(); }

  // Token returns a stop token that is stopped when the context ends.
  std::stop_token Token() const noexcept { return s_->token(); }

  // AfterDone arranges for `fn()` to run once when the context ends (see the
  // header comment for on which thread). The callback lives as long as the
  // returned Registration; on Background() it never runs.
  template <class F>
  Registration AfterDone(F&& fn) const {
    using Fn = std::decay_t<F>;
    return Registration(
        std::make_unique<internal::StopRegistration<Fn>>(s_, s_->token(), Fn(std::forward<F>(fn))));
  }

  friend Context Background();
  friend Context FromStopToken(std::stop_token token);
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);

 private:
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;  // owns a ContextHandle
};

// CancelFunc ends its context with ErrCanceled. Calling it again, from any
// thread, does nothing. Copyable.
class CancelFunc {
 public:
  void operator()() const { s_->cancel(ErrCanceled); }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;  // owns a ContextHandle
};

// Background returns the context that never ends.
[[nodiscard]] inline Context Background() {
  static const auto* s = new std::shared_ptr<internal::ContextState>(internal::makeHandle(
      std::make_shared<internal::ContextState>(internal::ContextState::Never{}), nullptr));
  return Context(*s);
}

// WithCancel returns a child of `parent` and the function that cancels it.
[[nodiscard]] inline std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The parent's deadline ends the child too: report it.
  auto s = std::make_shared<internal::ContextState>(parent.Deadline());
  internal::ContextState::attach(parent.s_, s);
  auto h = internal::makeHandle(std::move(s), parent.s_);
  return {Context(h), CancelFunc(h)};
}

// WithDeadline returns a child of `parent` that also ends at `deadline`
// (at once if it has passed), and the function that cancels it.
[[nodiscard]] inline std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline) {
  const auto inherited = parent.Deadline();
  const bool parentFirst = inherited && *inherited <= deadline;  // and takes us along
  auto s = std::make_shared<internal::ContextState>(parentFirst ? *inherited : deadline);
  const auto now = Clock::now();
  if ((parentFirst ? *inherited : deadline) <= now) {
    s->cancel(ErrDeadlineExceeded);
  } else if (!parentFirst) {
    // The pending timer owns the state until it fires or the context ends.
    s->setTimer(AfterFunc(deadline - now, [s] { s->cancel(ErrDeadlineExceeded); }));
  }
  internal::ContextState::attach(parent.s_, s);
  auto h = internal::makeHandle(std::move(s), parent.s_);
  return {Context(h), CancelFunc(h)};
}

// WithTimeout is WithDeadline(parent, now + d).
[[nodiscard]] inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                                Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

// FromStopToken returns a context that ends (ErrCanceled) when `token` is
// stopped. It never ends if `token` cannot be stopped. The stop source does
// not keep the context alive: its handles, Registrations and descendants do.
[[nodiscard]] inline Context FromStopToken(std::stop_token token) {
  if (!token.stop_possible()) return Background();
  auto s = std::make_shared<internal::ContextState>(std::nullopt);
  struct Link final : internal::RegistrationBase {
    Link(std::stop_token t, std::weak_ptr<internal::ContextState> w)
        : cb(std::move(t), Fn{std::move(w)}) {}
    struct Fn {
      std::weak_ptr<internal::ContextState> w;
      void operator()() const {
        // The cancel withdraws this very callback: nothing of it is touched after.
        if (auto st = w.lock()) st->cancel(ErrCanceled);
      }
    };
    std::stop_callback<Fn> cb;
  };
  s->setLink(std::make_unique<Link>(std::move(token), s));
  return Context(internal::makeHandle(std::move(s), nullptr));
}

}  // namespace tavrin::kit
