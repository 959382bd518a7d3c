// SyncTopic: publish/subscribe where subscribers run on the publisher's own
// thread, under the topic's mutex.
//
//   auto topic = tavrin::NewSyncTopic<int64_t>();
//   (void)topic->Subscribe([](int64_t v) { std::printf("%lld\n", (long long)v); return true; });
//   (void)topic->Publish(42);   // prints 42 before it returns
//
// Guarantees:
//  - Every subscriber present when a Publish starts is called exactly once
//    with its message, in subscription order; one that returns false gets
//    nothing after that call. Survivors keep their order.
//  - Operations are serialised: one Publish delivers to every subscriber
//    before another Publish or Subscribe proceeds. State touched only by the
//    subscribers of one topic therefore needs no lock of its own.
//  - If a subscriber throws, the exception leaves Publish, the mutex is free
//    again and the list is exactly as before the call (subscribers that
//    returned false earlier in that call are still subscribed).
//  - A subscriber must not call Publish or Subscribe on its own topic (the
//    mutex is not re-entrant).
// Publish allocates one new list per call, of cheap handles to the stored
// callbacks (never copies of the callbacks themselves), and makes one
// indirect call per subscriber. A zero-state SyncTopic is ready to use;
// topics are not copied or moved. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavrin/errors.hpp"
#include "tavrin/kit/internal/sync.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

template <class T>
class SyncTopic {
 public:
  SyncTopic() = default;
  SyncTopic(const SyncTopic&) = delete;
  SyncTopic& operator=(const SyncTopic&) = delete;
  ~SyncTopic() {
    for (Subscriber<T>* s : subscribers) delete s;
  }

  // Subscribe appends a copy of `fn`. Returns none: it cannot fail.
  Error Subscribe(Subscriber<T> fn) {
    auto owned = std::make_unique<Subscriber<T>>(std::move(fn));
    std::lock_guard lock(mu);
    subscribers.push_back(owned.get());
    owned.release();
    return {};
  }

  // Publish calls every subscriber with `msg` on this thread, then drops
  // those that returned false. Returns none: it cannot fail.
  Error Publish(T msg) {
    std::lock_guard lock(mu);
    std::vector<Subscriber<T>*> keepers;
    keepers.reserve(subscribers.size());
    for (Subscriber<T>* s : subscribers) {
      if ((*s)(msg)) keepers.push_back(s);
    }
    if (keepers.size() != subscribers.size()) {
      // Keepers are the old list in order, less the leavers: walk both to
      // free exactly the leavers.
      std::size_t k = 0;
      for (Subscriber<T>* s : subscribers) {
        if (k < keepers.size() && keepers[k] == s) {
          ++k;
        } else {
          delete s;
        }
      }
    }
    subscribers = std::move(keepers);
    return {};
  }

 private:
  // Guards `subscribers` and serialises every operation. Spins briefly before
  // parking: publishers contend for it.
  kit::internal::SpinMutex mu;
  // Owned callbacks, in subscription order less those that left.
  std::vector<Subscriber<T>*> subscribers;
};

// NewSyncTopic returns a new topic with no subscribers.
template <class T>
std::unique_ptr<SyncTopic<T>> NewSyncTopic() {
  return std::make_unique<SyncTopic<T>>();
}

}  // namespace tavrin
