// ContinuationRecord: the one shape of every self-deleting record in the kit:
// a waiting operation whose waiter is a continuation (a channel send or
// receive, a wait group wait, a lock request) and a task on the pool. Not API.
//
// A record is one allocation: the base the owner queues (a Waiter or a Task),
// the queue link (for a channel, also the value or the slot to fill), the
// continuation and whatever else its kind needs, in that order and nothing
// more. The resuming side calls the base's entry hook; the record then runs
// its continuation with the outcome and frees itself, also when the
// continuation throws (a task ending with TaskExit does).
//
// A kind says what differs:
//   using Base = ...;                 Waiter or Task
//   static constexpr auto kEntry;     the hook the resuming side calls
//   using Link = ...;                 Node, SlotNode<U>, or NoLink
//   using Extra = ...;                more state, or NoExtra
//   static void finish(Record&);      optional: runs the continuation with the
//                                     outcome; without it, fn() is called
//   static bool proceed(Record&);     optional: false when the record has
//                                     queued itself again and waits on
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit::internal {

struct NoLink {};
struct NoExtra {};

// The defaults of a kind whose record waits in one queue as a Waiter.
struct WaiterKind {
  using Base = Waiter;
  static constexpr auto kEntry = &Waiter::resume;
  using Link = Node;
  using Extra = NoExtra;
};

template <class Kind, class K>
class ContinuationRecord final : public Kind::Base {
 public:
  using Base = typename Kind::Base;
  using Link = typename Kind::Link;
  using Extra = typename Kind::Extra;

  explicit ContinuationRecord(K k) : fn(std::move(k)) { bind(); }

  // `linkArgs` construct the link (a channel send: the value to send).
  template <class... A>
  ContinuationRecord(K k, Extra e, A&&... linkArgs)
      : node(std::forward<A>(linkArgs)...), fn(std::move(k)), extra(std::move(e)) {
    bind();
  }

  ContinuationRecord(const ContinuationRecord&) = delete;
  ContinuationRecord& operator=(const ContinuationRecord&) = delete;

  [[no_unique_address]] Link node;
  K fn;
  [[no_unique_address]] Extra extra;

 private:
  void bind() noexcept {
    this->*Kind::kEntry = &entry;
    if constexpr (std::is_base_of_v<Node, Link>) node.waiter = this;
  }

  static void entry(Base* b) {
    auto* self = static_cast<ContinuationRecord*>(b);
    if constexpr (requires { Kind::proceed(*self); }) {
      if (!Kind::proceed(*self)) return;  // waits again; the next resumption comes back here
    }
    std::unique_ptr<ContinuationRecord> own(self);
    if constexpr (requires { Kind::finish(*self); }) {
      Kind::finish(*self);
    } else {
      self->fn();
    }
  }
};

}  // namespace tavrin::kit::internal
