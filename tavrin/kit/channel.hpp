// Channels: typed first-in first-out queues of fixed capacity shared by tasks,
// with close, and a multi-way wait over any mix of sends and receives.
//
//   auto ch = kit::Channel<int>::Make(1);      // capacity 0 is a rendezvous
//   kit::Go([ch] { (void)ch.Send(7); (void)ch.Close(); });
//   for (int v : ch) use(v);                   // receives until closed
//
//   kit::Select(kit::OnRecv(values, [&](std::optional<int> v) { ... }),
//               kit::OnRecv(timer.C(), [&](auto) { ... }));
//
// Semantics:
//  - Send waits while the channel is full (for capacity 0: until a receiver
//    takes the value). Receive waits while it is empty.
//  - After Close, receivers first get the values still buffered, then at once
//    and every time an empty optional. Send on a closed channel, also one that
//    was waiting when the channel closed, returns ErrSendOnClosed; Close of a
//    closed channel returns ErrCloseOfClosed. Neither ever terminates.
//  - Waiting senders and receivers are served first-in first-out, so values
//    one task sends in sequence are received in that order.
//  - Select performs exactly one operation that can proceed, chosen uniformly
//    at random among those that can; a receive on a closed channel, and a
//    send on one (which fails), can always proceed.
//  - Every wait comes in two kinds: a parked thread (Send, Recv, Select) or a
//    continuation (SendAsync, RecvAsync, SelectAsync) that the completing
//    side runs, after it has released every internal lock. A continuation may
//    use the channel that resumed it, close included.
//
// Memory ordering: everything a task did before a successful send is visible
// to the task that receives that value; a Close is visible to every receive
// that reports closed.
//
// Channel<T> is a cheap copyable handle; the channel lives while any handle
// or waiting operation refers to it. A default-constructed handle is nil: its
// operations never proceed (Select skips it); Send/Recv on it are a
// precondition violation. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavrin/kit/error.hpp"
#include "tavrin/kit/internal/continuation.hpp"
#include "tavrin/kit/internal/sync.hpp"

namespace tavrin::kit {

// Empty: the payload of a signal channel.
struct Empty {
  friend bool operator==(Empty, Empty) noexcept { return true; }
};

// The channel errors. Never destroyed: tasks may still report them while the
// process exits.
// Their kinds: Errc::send_on_closed and Errc::close_of_closed.
inline const Error& ErrSendOnClosed =
    *new Error(New("send on closed channel", Errc::send_on_closed));
inline const Error& ErrCloseOfClosed =
    *new Error(New("close of closed channel", Errc::close_of_closed));

template <class T>
class Channel;

namespace internal {

[[noreturn]] inline void nilChannel() {
  std::fputs("tavrin: operation on a nil channel\n", stderr);
  std::abort();
}

// Outcome of an attempt made under the channel's lock.
enum class Attempt { kBlocked, kDone, kClosed };

template <class T>
class ChanState {
 public:
  // A channel of capacity 0 or 1 keeps its slot inline: no second allocation.
  explicit ChanState(std::size_t capacity)
      : cap_(capacity),
        heap_(capacity > 1 ? new std::optional<T>[capacity] : nullptr),
        buf_(capacity > 1 ? heap_.get() : &inline_) {}

  ChanState(const ChanState&) = delete;
  ChanState& operator=(const ChanState&) = delete;

  ParkingMutex mu;
  NodeQueue sendq;
  NodeQueue recvq;

  // The *Locked operations run with `mu` held; waiters they complete are
  // added to `rs` and must be resumed after `mu` is released.

  Attempt sendLocked(T& v, ResumeList& rs) {
    if (closed_) return Attempt::kClosed;
    if (Node* r = recvq.popClaimed()) {
      recvSlot(r).emplace(std::move(v));
      complete(r, true, rs);
      return Attempt::kDone;
    }
    if (count_ < cap_) {
      push(std::move(v));
      return Attempt::kDone;
    }
    return Attempt::kBlocked;
  }

  Attempt recvLocked(std::optional<T>& out, ResumeList& rs) {
    if (count_ > 0) {
      out.emplace(std::move(*buf_[head_]));
      buf_[head_].reset();
      head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
      --count_;
      // The buffer had been full if a sender waits: its value moves in.
      if (Node* s = sendq.popClaimed()) {
        push(std::move(sendSlot(s)));
        complete(s, true, rs);
      }
      return Attempt::kDone;
    }
    if (Node* s = sendq.popClaimed()) {
      out.emplace(std::move(sendSlot(s)));
      complete(s, true, rs);
      return Attempt::kDone;
    }
    return closed_ ? Attempt::kClosed : Attempt::kBlocked;
  }

  // Returns false if the channel was already closed.
  bool closeLocked(ResumeList& rs) {
    if (closed_) return false;
    closed_ = true;
    while (Node* r = recvq.popClaimed()) complete(r, false, rs);
    while (Node* s = sendq.popClaimed()) complete(s, false, rs);
    return true;
  }

  std::size_t len() {
    std::lock_guard lock(mu);
    return count_;
  }
  std::size_t cap() const noexcept { return cap_; }

 private:
  // Nodes in sendq hold the value to take; nodes in recvq the slot to fill.
  static T& sendSlot(Node* n) noexcept { return static_cast<SlotNode<T>*>(n)->slot; }
  static std::optional<T>& recvSlot(Node* n) noexcept {
    return static_cast<SlotNode<std::optional<T>>*>(n)->slot;
  }

  static void complete(Node* n, bool ok, ResumeList& rs) {
    n->waiter->ok = ok;
    n->waiter->fired = n->index;
    rs.add(n->waiter);
  }

  void push(T&& v) {
    std::size_t tail = head_ + count_;
    if (tail >= cap_) tail -= cap_;
    buf_[tail].emplace(std::move(v));
    ++count_;
  }

  std::size_t cap_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::optional<T> inline_;
  std::unique_ptr<std::optional<T>[]> heap_;
  std::optional<T>* buf_;
};

// Per-thread generator for the random pick of a multi-way wait.
inline uint64_t randomBits() noexcept {
  thread_local uint64_t s = [] {
    uint64_t seed = reinterpret_cast<uintptr_t>(&s) ^ 0x9E3779B97F4A7C15ull;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed | 1;
  }();
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// SelectCase: one operation of a multi-way wait, type-erased.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // The channel's lock, or nullptr for a nil channel (never ready).
  virtual ParkingMutex* mutex() noexcept = 0;
  // Tries the operation now, under the lock.
  virtual Attempt tryLocked(ResumeList& rs) = 0;
  // Queues the case's node for `w`, under the lock.
  virtual void enqueue(Waiter* w, uint16_t index) noexcept = 0;
  // Takes the node out of its queue if it is still there, under the lock.
  virtual void dequeue() noexcept = 0;
  // Runs the case's handler; `ok` is false when the channel was closed.
  virtual void finish(bool ok) = 0;
};

// Locks a set of channels in address order, so that concurrent multi-way
// waits over overlapping sets cannot deadlock. The addresses are copied: an
// arming wait must not touch its cases after the last unlock, since the
// continuation may already be running and reusing them.
//
// Each lock is put in its place as it is collected (a channel named by two
// cases is locked once), counted in a local that never exceeds the case it
// came from: N is the few cases of one wait, and every index the compiler
// sees is bounded by N. (std::sort of the first n_ addresses has a branch for
// more than 16 that g++ 12 at -O3 could not prove dead, and reported as an
// access past the array: -Warray-bounds, an error under -Werror.) Addresses
// are ordered by std::less, which is a total order for unrelated objects.
template <std::size_t N>
class LockSet {
 public:
  explicit LockSet(SelectCase* const* cases) {
    std::size_t n = 0;  // n <= i: one address at most per case seen
    for (std::size_t i = 0; i < N; ++i) {
      ParkingMutex* m = cases[i]->mutex();
      if (!m) continue;
      std::size_t at = 0;
      while (at < n && std::less<ParkingMutex*>{}(mus_[at], m)) ++at;
      if (at < n && mus_[at] == m) continue;
      for (std::size_t k = n; k > at; --k) mus_[k] = mus_[k - 1];
      mus_[at] = m;
      ++n;
    }
    n_ = n;
    for (std::size_t i = 0; i < n_; ++i) mus_[i]->lock();
  }
  void unlock() noexcept {
    for (std::size_t i = n_; i-- > 0;) mus_[i]->unlock();
    n_ = 0;
  }
  ~LockSet() { unlock(); }

 private:
  std::array<ParkingMutex*, N> mus_{};
  std::size_t n_ = 0;
};

inline constexpr int kPending = -1;

// selectArm tries the cases in a random order and performs the first that
// can proceed, returning its index (`ok` tells whether it succeeded or found
// the channel closed). If none can, it queues `w` on every case and returns
// kPending: the completing operation later claims `w`, sets w.fired/w.ok and
// calls w.resume; the owner then calls selectDisarm. Handlers are not run.
template <std::size_t N>
int selectArm(SelectCase* const* cases, Waiter& w, bool& ok) {
  std::array<uint16_t, N> order{};
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t j = static_cast<std::size_t>(randomBits() % (i + 1));
    order[i] = order[j];
    order[j] = static_cast<uint16_t>(i);
  }
  ResumeList rs;
  LockSet<N> locks(cases);
  for (uint16_t i : order) {
    if (!cases[i]->mutex()) continue;
    Attempt a = cases[i]->tryLocked(rs);
    if (a != Attempt::kBlocked) {
      locks.unlock();
      rs.run();
      ok = a == Attempt::kDone;
      return i;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (cases[i]->mutex()) cases[i]->enqueue(&w, static_cast<uint16_t>(i));
  }
  locks.unlock();
  return kPending;
}

// selectDisarm takes the remaining nodes of a resumed wait out of their
// queues and returns the index of the case that completed.
template <std::size_t N>
int selectDisarm(SelectCase* const* cases, Waiter& w) {
  LockSet<N> locks(cases);
  for (std::size_t i = 0; i < N; ++i) {
    if (cases[i]->mutex()) cases[i]->dequeue();
  }
  return w.fired;
}

struct NoHandler {
  template <class... A>
  void operator()(A&&...) const noexcept {}
};

}  // namespace internal

// RecvCase: a receive in a multi-way wait. When it is the case that fires,
// the handler (if any) is called with the value received, or with an empty
// optional if the channel was closed.
template <class T, class F = internal::NoHandler>
class RecvCase final : public internal::SelectCase {
 public:
  RecvCase(Channel<T> ch, F fn) : ch_(std::move(ch)), fn_(std::move(fn)) {}

  internal::ParkingMutex* mutex() noexcept override { return ch_.s_ ? &ch_.s_->mu : nullptr; }
  internal::Attempt tryLocked(internal::ResumeList& rs) override {
    node_.slot.reset();
    return ch_.s_->recvLocked(node_.slot, rs);
  }
  void enqueue(internal::Waiter* w, uint16_t index) noexcept override {
    node_.slot.reset();
    node_.waiter = w;
    node_.index = index;
    ch_.s_->recvq.push(&node_);
  }
  void dequeue() noexcept override { ch_.s_->recvq.remove(&node_); }
  void finish(bool) override { fn_(std::move(node_.slot)); }

 private:
  Channel<T> ch_;
  F fn_;
  internal::SlotNode<std::optional<T>> node_;
};

// SendCase: a send in a multi-way wait. The handler (if any) is called with
// none, or with ErrSendOnClosed if the channel was closed.
template <class T, class F = internal::NoHandler>
class SendCase final : public internal::SelectCase {
 public:
  SendCase(Channel<T> ch, T v, F fn)
      : ch_(std::move(ch)), fn_(std::move(fn)), node_(std::move(v)) {}

  internal::ParkingMutex* mutex() noexcept override { return ch_.s_ ? &ch_.s_->mu : nullptr; }
  internal::Attempt tryLocked(internal::ResumeList& rs) override {
    return ch_.s_->sendLocked(node_.slot, rs);
  }
  void enqueue(internal::Waiter* w, uint16_t index) noexcept override {
    node_.waiter = w;
    node_.index = index;
    ch_.s_->sendq.push(&node_);
  }
  void dequeue() noexcept override { ch_.s_->sendq.remove(&node_); }
  void finish(bool ok) override {
    if constexpr (std::is_invocable_v<F&, Error>) {
      fn_(ok ? Error() : ErrSendOnClosed);
    } else {
      fn_();
    }
  }

 private:
  Channel<T> ch_;
  F fn_;
  internal::SlotNode<T> node_;  // holds the value to send
};

// OnRecv returns a receive case on `ch` whose handler `fn` takes
// std::optional<T> (empty: closed).
template <class T, class F = internal::NoHandler>
RecvCase<T, std::decay_t<F>> OnRecv(const Channel<T>& ch, F&& fn = {}) {
  return RecvCase<T, std::decay_t<F>>(ch, std::forward<F>(fn));
}

// OnSend returns a send case of `v` on `ch` whose handler `fn` takes an
// Error (none: sent) or nothing.
template <class T, class V, class F = internal::NoHandler>
SendCase<T, std::decay_t<F>> OnSend(const Channel<T>& ch, V&& v, F&& fn = {}) {
  return SendCase<T, std::decay_t<F>>(ch, T(std::forward<V>(v)), std::forward<F>(fn));
}

// Select waits until one of `cases` can proceed, performs exactly that one,
// runs its handler on the calling thread and returns its index. Among cases
// that can proceed at once, one is chosen uniformly at random. Parks the
// thread (after a short spin) while nothing can proceed. Thread-safe.
template <class... C>
std::size_t Select(C&&... cases) {
  constexpr std::size_t N = sizeof...(C);
  static_assert(N > 0, "Select needs at least one case");
  internal::SelectCase* arr[N] = {&cases...};
  internal::ThreadWaiter w;
  bool ok = false;
  int i = internal::selectArm<N>(arr, w, ok);
  if (i == internal::kPending) {
    w.wait();
    i = internal::selectDisarm<N>(arr, w);
    ok = w.ok;
  }
  arr[i]->finish(ok);
  return static_cast<std::size_t>(i);
}

namespace internal {

template <class K, class... C>
class AsyncSelectRecord : public Waiter {
 public:
  AsyncSelectRecord(K k, C... cases) : k_(std::move(k)), cases_(std::move(cases)...) {
    resume = &onResume;
  }

  // Takes ownership of itself: deletes itself once done.
  void start() {
    bool succeeded = false;
    int i = selectArm<sizeof...(C)>(ptrs().data(), *this, succeeded);
    if (i != kPending) done(i, succeeded);
  }

 private:
  std::array<SelectCase*, sizeof...(C)> ptrs() {
    return std::apply([](auto&... c) { return std::array<SelectCase*, sizeof...(C)>{&c...}; },
                      cases_);
  }
  static void onResume(Waiter* w) {
    auto* self = static_cast<AsyncSelectRecord*>(w);
    int i = selectDisarm<sizeof...(C)>(self->ptrs().data(), *self);
    self->done(i, self->ok);
  }
  void done(int i, bool succeeded) {
    std::unique_ptr<AsyncSelectRecord> own(this);
    ptrs()[static_cast<std::size_t>(i)]->finish(succeeded);
    k_(static_cast<std::size_t>(i));
  }

  K k_;
  std::tuple<C...> cases_;
};

}  // namespace internal

// SelectAsync is the continuation form of Select: it never blocks. If a case
// can proceed now, it is performed here and its handler, then `k(index)`, run
// on the calling thread. Otherwise a record holding the cases waits, and the
// operation that completes one runs the handler and `k(index)` on its own
// thread, after releasing its locks. Allocates one record. Thread-safe.
template <class K, class... C>
void SelectAsync(K&& k, C&&... cases) {
  auto* rec = new internal::AsyncSelectRecord<std::decay_t<K>, std::decay_t<C>...>(
      std::forward<K>(k), std::forward<C>(cases)...);
  rec->start();
}

namespace internal {

// A waiting sender (SendAsync): the waiter, its queue link, the value and the
// continuation; 56 bytes for a pointer-sized value and continuation.
template <class T>
struct SendKind : WaiterKind {
  using Link = SlotNode<T>;
  template <class R>
  static void finish(R& r) {
    r.fn(r.ok ? Error() : ErrSendOnClosed);
  }
};
template <class T, class K>
using SendRecord = ContinuationRecord<SendKind<T>, K>;

// A waiting receiver (RecvAsync): the slot the sender fills, empty if closed.
template <class T>
struct RecvKind : WaiterKind {
  using Link = SlotNode<std::optional<T>>;
  template <class R>
  static void finish(R& r) {
    r.fn(std::move(r.node.slot));
  }
};
template <class T, class K>
using RecvRecord = ContinuationRecord<RecvKind<T>, K>;

}  // namespace internal

template <class T>
class Channel {
 public:
  // A nil channel: see the header comment.
  Channel() noexcept = default;

  // Make returns a new open channel of `capacity` (0: rendezvous).
  [[nodiscard]] static Channel Make(std::size_t capacity = 0) {
    Channel c;
    c.s_ = std::make_shared<internal::ChanState<T>>(capacity);
    return c;
  }

  // Send places `v`, waiting while the channel is full. Returns none, or
  // ErrSendOnClosed (the value is then dropped).
  Error Send(T v) const {
    internal::ChanState<T>& s = state();
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.sendLocked(v, rs);
    if (a != internal::Attempt::kBlocked) {
      s.mu.unlock();
      rs.run();
      return a == internal::Attempt::kDone ? Error() : ErrSendOnClosed;
    }
    internal::ThreadWaiter w;
    internal::SlotNode<T> n(std::move(v));
    n.waiter = &w;
    s.sendq.push(&n);
    s.mu.unlock();
    w.wait();
    return w.ok ? Error() : ErrSendOnClosed;
  }

  // TrySend places `v` if it can be placed at once. Returns true if it was.
  bool TrySend(T v) const {
    internal::ChanState<T>& s = state();
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.sendLocked(v, rs);
    s.mu.unlock();
    rs.run();
    return a == internal::Attempt::kDone;
  }

  // SendAsync places `v` without blocking and calls `k(Error)` once the value
  // has been taken into the channel (none) or the channel was found closed
  // (ErrSendOnClosed). When the value can be placed at once, `k` runs here
  // before SendAsync returns and nothing is allocated. Otherwise a waiting-
  // sender record (the value, `k` and a queue link) waits first-in first-out
  // behind earlier senders, and the receiver that takes the value runs `k`.
  template <class K>
  void SendAsync(T v, K&& k) const {
    internal::ChanState<T>& s = state();
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.sendLocked(v, rs);
    if (a == internal::Attempt::kBlocked) {
      auto* rec =
          new internal::SendRecord<T, std::decay_t<K>>(std::forward<K>(k), {}, std::move(v));
      s.sendq.push(&rec->node);
      s.mu.unlock();
      return;
    }
    s.mu.unlock();
    rs.run();
    k(a == internal::Attempt::kDone ? Error() : ErrSendOnClosed);
  }

  // Recv takes the next value, waiting while the channel is empty. Returns
  // an empty optional once the channel is closed and drained.
  std::optional<T> Recv() const {
    internal::ChanState<T>& s = state();
    std::optional<T> out;
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.recvLocked(out, rs);
    if (a != internal::Attempt::kBlocked) {
      s.mu.unlock();
      rs.run();
      return out;
    }
    internal::ThreadWaiter w;
    internal::SlotNode<std::optional<T>> n;
    n.waiter = &w;
    s.recvq.push(&n);
    s.mu.unlock();
    w.wait();
    return std::move(n.slot);
  }

  // TryRecv takes a value if one is there at once. Sets `*closed` (if
  // given) when the channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    internal::ChanState<T>& s = state();
    std::optional<T> out;
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.recvLocked(out, rs);
    s.mu.unlock();
    rs.run();
    if (closed) *closed = a == internal::Attempt::kClosed;
    return out;
  }

  // RecvAsync takes the next value without blocking and calls
  // `k(std::optional<T>)` with it (empty: closed and drained): here if one is
  // available now, else from the sender or closer that completes it.
  template <class K>
  void RecvAsync(K&& k) const {
    internal::ChanState<T>& s = state();
    std::optional<T> out;
    internal::ResumeList rs;
    s.mu.lock();
    internal::Attempt a = s.recvLocked(out, rs);
    if (a == internal::Attempt::kBlocked) {
      auto* rec = new internal::RecvRecord<T, std::decay_t<K>>(std::forward<K>(k));
      s.recvq.push(&rec->node);
      s.mu.unlock();
      return;
    }
    s.mu.unlock();
    rs.run();
    k(std::move(out));
  }

  // Close closes the channel, completing every waiting receiver (closed) and
  // sender (ErrSendOnClosed). Returns ErrCloseOfClosed if already closed.
  Error Close() const {
    internal::ChanState<T>& s = state();
    internal::ResumeList rs;
    s.mu.lock();
    bool first = s.closeLocked(rs);
    s.mu.unlock();
    rs.run();
    return first ? Error() : ErrCloseOfClosed;
  }

  // Len returns the number of buffered values; Cap the capacity.
  std::size_t Len() const { return state().len(); }
  std::size_t Cap() const { return state().cap(); }

  explicit operator bool() const noexcept { return s_ != nullptr; }
  friend bool operator==(const Channel& a, const Channel& b) noexcept { return a.s_ == b.s_; }

  // Range-for receives until the channel is closed and drained.
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const Channel* ch) : ch_(ch), cur_(ch->Recv()) {}
    const T& operator*() const { return *cur_; }
    Iterator& operator++() {
      cur_ = ch_->Recv();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return !it.cur_; }

   private:
    const Channel* ch_ = nullptr;
    std::optional<T> cur_;
  };
  Iterator begin() const { return Iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  template <class, class>
  friend class RecvCase;
  template <class, class>
  friend class SendCase;

  internal::ChanState<T>& state() const {
    if (!s_) internal::nilChannel();
    return *s_;
  }

  std::shared_ptr<internal::ChanState<T>> s_;
};

}  // namespace tavrin::kit
