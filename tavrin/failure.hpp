// Failure: what a topic's failure hook learns of a subscriber or a hook that
// threw on its delivery, and the WithOnFailure option of both topics.
//
//   auto topic = tavrin::NewAsyncTopic<int64_t>(
//       ctx, tavrin::WithOnFailure([](const tavrin::Failure& f) {
//         log(f.subscription, f.where, f.error);   // f.subscription == sub.Id()
//       }));
//
// Without the option a failure passes through: an AsyncTopic's delivery task
// ends (and with it the process, unless the exception derives from
// kit::TaskExit), a SyncTopic's Publish throws. With it, the failure goes to
// the hook instead: a subscriber that threw is removed, as if it had
// returned false, and the message still reaches every other subscriber; a
// hook that threw (onSubscribe) is reported and nothing else changes.
// Exceptions the failure hook itself throws pass through as without it.
//
// Where the hook runs. For a direct subscriber or onSubscribe of an
// AsyncTopic: on its delivery task, one call at a time with every direct
// subscriber call. For a subscriber in a lane: on that lane's task (or its
// executor), right after the call that threw, so it never overlaps that
// lane's calls, though it may run while the delivery task calls a direct
// subscriber. Wherever it runs, hook calls never overlap each other (the
// topic holds one lock around every call of its hook), and each counts as
// inside the topic: a wait for the topic's drain from there is refused
// (ErrReentrantCall) rather than waited for. A SyncTopic calls it on the
// publisher's thread, under the topic's lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace tavrin {

// Where a failure happened.
enum class FailureSite {
  kSubscriber,   // a subscriber threw while a message was delivered to it
  kOnSubscribe,  // the onSubscribe hook threw
};

struct Failure {
  // The exception.
  std::exception_ptr error;
  // The id of the subscription that threw, as its handle's Id() shows (each
  // subscription of a topic gets one, from 1 up, handle or not); 0 when a
  // hook threw.
  uint64_t subscription = 0;
  FailureSite where = FailureSite::kSubscriber;
};

// FailureHook: a topic's failure hook; empty means the default (failures
// pass through).
using FailureHook = std::function<void(const Failure&)>;

// FailureOption: what WithOnFailure returns: an option of either topic.
class FailureOption {
 public:
  explicit FailureOption(FailureHook hook) : hook_(std::move(hook)) {}

  // Applies the option to a topic's options record.
  template <class Options>
  void operator()(Options* o) const {
    o->onFailure = hook_;
  }

 private:
  FailureHook hook_;
};

namespace internal {
template <class F>
inline constexpr bool kIsStdFunction = false;
template <class R, class... A>
inline constexpr bool kIsStdFunction<std::function<R(A...)>> = true;

// Whether `fn` is an empty std::function (other callables are never empty).
template <class F>
bool isEmptyFunction(const F& fn) noexcept {
  if constexpr (kIsStdFunction<F>) {
    return !fn;
  } else {
    return false;
  }
}
}  // namespace internal

// WithOnFailure returns an option (of an AsyncTopic or a SyncTopic) that
// hands every failure to `fn`, on the thread that delivers: the delivery
// task of an AsyncTopic, the publisher's thread of a SyncTopic (under the
// topic's lock: a call on the same topic from `fn` is refused with
// ErrReentrantCall). `fn` takes a `const Failure&`, or, as before, a
// `std::exception_ptr` alone. An empty `fn` (nullptr) restores the default.
template <class F>
FailureOption WithOnFailure(F&& fn) {
  using D = std::remove_cvref_t<F>;
  if constexpr (std::is_null_pointer_v<D>) {
    return FailureOption(FailureHook());
  } else if constexpr (std::is_invocable_v<D&, std::exception_ptr>) {
    if (internal::isEmptyFunction(fn)) return FailureOption(FailureHook());
    return FailureOption(
        [f = D(std::forward<F>(fn))](const Failure& failure) { f(failure.error); });
  } else {
    static_assert(
        std::is_invocable_v<D&, const Failure&>,
        "tavrin: a failure hook takes a const tavrin::Failure& (or a std::exception_ptr)");
    if (internal::isEmptyFunction(fn)) return FailureOption(FailureHook());
    return FailureOption(FailureHook(std::forward<F>(fn)));
  }
}

}  // namespace tavrin
