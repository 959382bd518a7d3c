// FailurePolicy: what a topic does when user code it calls on the delivery
// task (a subscriber, onSubscribe) throws. Not API.
//
//   FailurePolicy policy(hook);                  // empty hook: the default
//   bool stays = policy.Subscriber([&] { return fn(msg); });
//   policy.Hook([&] { onSubscribe(count); });
//
// Contract. Without a hook the exception passes through: the caller (the
// delivery loop) ends and the exception leaves its task. With a hook the
// exception is handed to it, on the calling thread, and the call counts as
// done: a subscriber that threw leaves (as if it returned false), a hook
// that threw is reported and nothing else changes. An exception the hook
// itself throws passes through, as without a hook.
#pragma once

#include <exception>
#include <functional>
#include <utility>

namespace tavrin::internal {

class FailurePolicy {
 public:
  FailurePolicy() = default;
  explicit FailurePolicy(std::function<void(std::exception_ptr)> hook) : hook_(std::move(hook)) {}

  // Whether a hook is set: without one, callers may skip the policy.
  explicit operator bool() const noexcept { return static_cast<bool>(hook_); }

  // Subscriber calls `call()` (a subscriber's call, returning whether it
  // stays); one that throws is reported and leaves.
  // `*threw` (when given) is set to whether it threw.
  template <class Call>
  bool Subscriber(Call&& call, bool* threw = nullptr) const {
    if (!hook_) return call();
    try {
      return call();
    } catch (...) {
      if (threw) *threw = true;
      hook_(std::current_exception());
      return false;
    }
  }

  // Hook calls `call()` (a topic hook such as onSubscribe); one that throws
  // is reported. Returns false when it threw.
  template <class Call>
  bool Hook(Call&& call) const {
    if (!hook_) {
      call();
      return true;
    }
    try {
      call();
      return true;
    } catch (...) {
      hook_(std::current_exception());
      return false;
    }
  }

 private:
  std::function<void(std::exception_ptr)> hook_;
};

}  // namespace tavrin::internal
