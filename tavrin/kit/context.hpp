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
//  - Err() is set before Done() closes and before any AfterDone callback
//    runs.
//  - AfterDone callbacks run once, on the thread that ends the context (the
//    canceller, the timer thread or the parent's canceller), or at once in
//    AfterDone if the context has ended already. No thread waits for them.
//  - Background() never ends.
//  - Contexts are built on std::stop_source: Token() hands out a
//    std::stop_token that is stopped when the context ends, and
//    FromStopToken binds a context to code that already uses stop tokens.
// Context is a cheap copyable handle. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/error.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/kit/timer.hpp"

namespace tavrin::kit {

// Why a context ended. Never destroyed, like the other error values.
inline const Error& ErrCanceled = *new Error(New("context canceled"));
inline const Error& ErrDeadlineExceeded = *new Error(New("context deadline exceeded"));

namespace internal {

struct RegistrationBase {
  virtual ~RegistrationBase() = default;
};

template <class F>
struct StopRegistration final : RegistrationBase {
  StopRegistration(std::stop_token t, F f) : cb(std::move(t), std::move(f)) {}
  std::stop_callback<F> cb;
};

class ContextState {
 public:
  // A context that never ends.
  ContextState() : src_(std::nostopstate), done_(Channel<Empty>::Make(0)) {}

  explicit ContextState(std::shared_ptr<ContextState> parent)
      : parent_(std::move(parent)), done_(Channel<Empty>::Make(0)) {
    closeDone_.emplace(src_.get_token(), CloseDone{this});
    if (parent_ && parent_->src_.stop_possible()) {
      // The registration is ours: destroying this state deregisters it.
      parentLink_.emplace(parent_->src_.get_token(), FollowParent{this});
    }
  }

  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  ~ContextState() {
    parentLink_.reset();
    closeDone_.reset();
  }

  void cancel(const Error& reason) {
    Timer timer;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = reason;
      timer = deadlineTimer_;  // under mu_: the timer may fire before setDeadline stored it
    }
    timer.Stop();
    src_.request_stop();
  }

  Error err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  const Channel<Empty>& done() const noexcept { return done_; }
  std::stop_token token() const noexcept { return src_.get_token(); }
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
  const std::shared_ptr<ContextState>& parent() const noexcept { return parent_; }

  void setDeadline(Clock::time_point d, Timer t) {
    std::lock_guard lock(mu_);
    deadline_ = d;
    deadlineTimer_ = std::move(t);
  }

 private:
  struct CloseDone {
    ContextState* self;
    void operator()() const noexcept { (void)self->done_.Close(); }
  };
  struct FollowParent {
    ContextState* self;
    void operator()() const { self->cancel(self->parent_->err()); }
  };

  std::shared_ptr<ContextState> parent_;
  std::stop_source src_;
  Channel<Empty> done_;
  mutable std::mutex mu_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  Timer deadlineTimer_;
  std::optional<std::stop_callback<CloseDone>> closeDone_;
  std::optional<std::stop_callback<FollowParent>> parentLink_;
};

}  // namespace internal

// Registration: owns an AfterDone callback. Destroying it (or Reset) before
// the context ends withdraws the callback; if the callback is running on
// another thread at that moment, the destructor waits for it to finish.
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
        std::make_unique<internal::StopRegistration<Fn>>(s_->token(), Fn(std::forward<F>(fn))));
  }

  friend Context Background();
  friend Context FromStopToken(std::stop_token token);
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);

 private:
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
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
  std::shared_ptr<internal::ContextState> s_;
};

// Background returns the context that never ends.
inline Context Background() {
  static const auto* s =
      new std::shared_ptr<internal::ContextState>(std::make_shared<internal::ContextState>());
  return Context(*s);
}

// WithCancel returns a child of `parent` and the function that cancels it.
inline std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<internal::ContextState>(parent.s_);
  // The parent's deadline ends the child too: report it.
  if (auto d = parent.Deadline()) s->setDeadline(*d, Timer());
  if (Error e = parent.Err()) s->cancel(e);
  return {Context(s), CancelFunc(s)};
}

// WithDeadline returns a child of `parent` that also ends at `deadline`
// (at once if it has passed), and the function that cancels it.
inline std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                   Clock::time_point deadline) {
  auto s = std::make_shared<internal::ContextState>(parent.s_);
  auto inherited = parent.Deadline();
  if (inherited && *inherited <= deadline) {
    s->setDeadline(*inherited, Timer());  // the parent ends first and takes us along
    if (*inherited <= Clock::now()) s->cancel(ErrDeadlineExceeded);
  } else if (deadline <= Clock::now()) {
    s->setDeadline(deadline, Timer());
    s->cancel(ErrDeadlineExceeded);
  } else {
    std::weak_ptr<internal::ContextState> weak = s;
    Timer t = AfterFunc(deadline - Clock::now(), [weak] {
      if (auto st = weak.lock()) st->cancel(ErrDeadlineExceeded);
    });
    s->setDeadline(deadline, std::move(t));
  }
  if (Error e = parent.Err()) s->cancel(e);
  return {Context(s), CancelFunc(s)};
}

// WithTimeout is WithDeadline(parent, now + d).
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

// FromStopToken returns a context that ends (ErrCanceled) when `token` is
// stopped. It never ends if `token` cannot be stopped.
inline Context FromStopToken(std::stop_token token) {
  if (!token.stop_possible()) return Background();
  auto s = std::make_shared<internal::ContextState>(nullptr);
  struct Link final : internal::RegistrationBase {
    Link(std::stop_token t, std::weak_ptr<internal::ContextState> w)
        : cb(std::move(t), Fn{std::move(w)}) {}
    struct Fn {
      std::weak_ptr<internal::ContextState> w;
      void operator()() const {
        if (auto st = w.lock()) st->cancel(ErrCanceled);
      }
    };
    std::stop_callback<Fn> cb;
  };
  // The link must live as long as the state; keep it in an aliasing owner.
  auto link = std::make_shared<Link>(std::move(token), s);
  auto owner =
      std::shared_ptr<internal::ContextState>(s.get(), [s, link](internal::ContextState*) mutable {
        link.reset();
        s.reset();
      });
  return Context(owner);
}

}  // namespace tavrin::kit
