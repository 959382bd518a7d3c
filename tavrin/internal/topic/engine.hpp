// TopicEngine<T>: the core of an AsyncTopic, what a topic with direct
// subscribers and no options needs, and nothing else. Not API: the public
// class is AsyncTopic (tavrin/async.hpp), which adds only the documented
// calls on top of this engine.
//
// It reads top to bottom in the order a message travels:
//   1. Publish: a shared hold in the caller's slot, the hand-off into the
//      caller's part of the queue, and the wake of the delivery loop;
//   2. the loop: a pass, the drain of what producers have finished, the
//      delivery to each subscriber;
//   3. the close: the closer, the end of the loop, the drained mark.
//
// Everything a feature needs (lanes, the backlog limit, the failure policy,
// the close bound, the hooks, drain listeners and awaiters, the handles'
// sweep) lives in the topic's extras (tavrin/internal/topic/extras.hpp),
// made at most once, at construction when an option asks for one, else on
// the first use of a feature, and freed with the topic. This file never
// includes a feature header: it names the extras' type only, and calls
// into them behind a test of one pointer, in branches marked unlikely.
//
// Who writes what.
//   member          written by                       read by
//   close_          callers (their slots), closer    callers, loop
//   loop_           callers (idle to scheduled), loop callers, loop
//   limited_        construction                     callers
//   queue_          callers (their parts), loop      loop, Stats
//   numbers_        Subscribe                        callers
//   extras_         once, null to set (CAS)          everyone
//   subscribers_    loop                             loop
//   registered_     loop                             loop
//   blocked_        loop                             loop
//   delivered_      loop (OwnCounter)                Stats
//   subscriberCount_    loop                         Stats
//   failed_, drained_   loop, once each              everyone
//   refs_           every holder of the engine       everyone
//   watch_          construction; destroyed first    the context's callback
// What callers read on every call comes first: callers share no line with
// the loop's per-message write (delivered_).
//
// Ownership. The engine counts its holders itself (refs_): the users, as
// one (their std::shared_ptr's control block holds that count, and closes
// the topic when the last user lets go), the delivery loop until the topic
// has drained, and whatever the extras hand a std::shared_ptr to
// (awaiters, handles). The last to let go frees it.
//
// The consumer stays behind active producers. The loop takes what a
// producer has finished (HandOff::Drain): blocks it has left, and its open
// block once it has gone quiet. When that left something for later, the
// loop pauses briefly before it looks again (backOff), so that a publisher
// writes a batch before the loop reads it: a Publish then costs the same
// whether the loop runs on a near core or a far one.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/delivery.hpp"
#include "tavrin/errors.hpp"
#include "tavrin/internal/close.hpp"
#include "tavrin/internal/counters.hpp"
#include "tavrin/internal/envelope.hpp"
#include "tavrin/internal/handoff.hpp"
#include "tavrin/internal/inside.hpp"
#include "tavrin/internal/loop_state.hpp"
#include "tavrin/internal/slots.hpp"
#include "tavrin/internal/subscription_order.hpp"
#include "tavrin/kit/error.hpp"
#include "tavrin/kit/internal/check.hpp"
#include "tavrin/kit/internal/spin.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/stats.hpp"

namespace tavrin {

template <class T>
class AsyncTopic;

namespace internal {

// DeliverHere: a publisher that may run, on its own thread and at once, the
// delivery loop its publish woke, instead of handing it to the worker pool:
// a bridge's subscription thread, whose next message cannot come before it
// returns, saves the loop's trip through the pool. The run is the loop's
// own (one at a time, in order, with its hooks and its close), without its
// idle spin (nothing can come from this thread meanwhile), and hands the
// loop to the pool after kHerePasses passes that found work. Not API.
//
//   Error e = internal::DeliverHere([&] { return topic->Publish(v); }, [] { return idle(); });
//
// `here()` is asked only when the publish woke the loop: false hands it to
// the pool as usual (say while more input waits for this thread).
struct DeliveryHere {
  kit::internal::Task* woken = nullptr;
};
inline thread_local DeliveryHere* deliveryHere = nullptr;
inline thread_local bool runningHere = false;
inline constexpr int kHerePasses = 4;

template <class Publish, class Here>
auto DeliverHere(Publish&& publish, Here&& here) {
  DeliveryHere h;
  DeliveryHere* const saved = deliveryHere;
  deliveryHere = &h;
  auto result = publish();
  deliveryHere = saved;
  if (kit::internal::Task* t = h.woken) {
    if (!here()) {
      kit::internal::Pool::Get().Submit(t);
    } else {
      const bool savedHere = runningHere;
      runningHere = true;
      try {
        t->run(t);  // may free the topic
      } catch (const kit::TaskExit&) {
        // As on a pool worker: the task asked to end.
      } catch (...) {
        std::terminate();  // as an exception leaving a pool worker does
      }
      runningHere = savedHere;
    }
  }
  return result;
}

template <class T>
class TopicExtras;

template <class T>
class TopicEngine : private kit::internal::Task {
 public:
  using Stored = Envelope<T>;
  using Extras = TopicExtras<T>;
  using Queue = HandOff<Stored>;

  // Kinds of hand-off entries besides messages: a subscription without a
  // lane (a SubRecord), a barrier (a subscription count) that holds its
  // caller's later entries back until every subscription numbered up to it
  // has been registered (tavrin/internal/subscription_order.hpp), and a
  // record of the extras (a subscription with a lane), which stops the
  // drain's plain path as a barrier does.
  static constexpr uint8_t kSubscribe = 1;
  static constexpr uint8_t kBarrier = 2;
  static constexpr uint8_t kExtra = 3;

  // A subscription without a lane on its way to the delivery task; its
  // number is its id.
  struct SubRecord {
    Subscriber<T> fn;
    uint64_t number;
  };

  // A subscriber in the delivery task's list, with its subscription's id.
  struct Entry {
    Subscriber<T> fn;
    uint64_t id;
  };

  explicit TopicEngine(bool limited) noexcept : kit::internal::Task{&onRun}, limited_(limited) {}
  TopicEngine(const TopicEngine&) = delete;
  TopicEngine& operator=(const TopicEngine&) = delete;
  ~TopicEngine() {
    watch_.reset();  // first: a call of it running on another thread is waited for
    // Calls accepted but never delivered (the delivery task failed): free
    // their values.
    queue_.Drain([](Stored&) {},
                 [this](uint8_t kind, void* p) {
                   if (kind == kSubscribe) delete static_cast<SubRecord*>(p);
                   if (kind == kExtra) extras()->DropRecord(p);
                   return true;
                 });
    delete extras();
  }

  // ---- 1. Publish, hand-off, wake -------------------------------------

  // handOffMessage: Publish once a place in the backlog (if limited) is
  // taken: a shared hold in the thread's slot; refused with ErrTopicClosed
  // once the close has begun, else the message goes into the thread's part
  // of the queue, after a subscription barrier when one is due.
  //
  // What runs on every call is a few loads and stores; the rare steps (a
  // refusal, a barrier, a thread's first call, a new block of the queue) are
  // calls of their own, so that the compiler can inline the rest into the
  // caller.
  template <class U>
  Error handOffMessage(U&& msg) {
    ThreadSlot& me = ThreadSlot::Mine();
    auto& part = queue_.PartOf(me);
    if (!close_.Enter(me)) [[unlikely]] {
      return refusePublish();
    }
    CallHold hold(close_, me);
    if (const uint64_t barrier = numbers_.BarrierFor(Queue::Mark(part))) [[unlikely]] {
      pushBarrier(part, barrier);
    }
    queue_.Push(part, Seal<T>(std::forward<U>(msg)));
    hold.Leave();
    wake();
    return {};
  }

  // handOffRecord: Subscribe's hand-off of `rec` (kind kSubscribe or
  // kExtra), numbered in the same hold: returns its number, or 0 once the
  // close has begun (then nothing was queued). `number(id)` runs inside
  // the hold, before the push.
  template <class Number>
  uint64_t handOffRecord(uint8_t kind, void* rec, Number&& number) {
    ThreadSlot& me = ThreadSlot::Mine();
    auto& part = queue_.PartOf(me);
    if (!close_.Enter(me)) return 0;
    CallHold hold(close_, me);
    const uint64_t id = numbers_.Next();
    number(id);
    queue_.PushPointer(part, kind, rec);
    hold.Leave();
    wake();
    return id;
  }

  // Schedules the delivery loop after a push (tavrin/internal/loop_state.hpp).
  void wake() {
    if (!loop_.Wake()) return;
    if (DeliveryHere* h = deliveryHere; h && !h->woken) [[unlikely]] {
      h->woken = this;  // run by DeliverHere once the publish returns
      return;
    }
    kit::internal::Pool::Get().Submit(this);
  }

  // A publish refused by the close: its place in the backlog (if limited)
  // goes back. The count of refusals lives in the extras: a plain topic
  // refuses nothing until its close.
  [[gnu::noinline]] Error refusePublish() {
    if (limited_) extras()->GiveBackPlace();
    return refuseClosed();
  }
  // A publish that found no room: refused as closed once the topic refuses
  // calls (room may never come then), else as full.
  Error refuseFull() {
    if (Closed()) return refuseClosed();
    extras()->BacklogOf()->Refuse();
    return kit::Errorf("async topic publish: %w", ErrTopicFull);
  }
  Error refuseClosed() {
    EnsureExtras().CountRefusedClosed();
    return kit::Errorf("async topic publish: %w", ErrTopicClosed);
  }

  // ---- 2. The delivery loop -------------------------------------------

  // What the delivery loop does after one pass.
  enum class Step {
    kAgain,     // look again at once
    kComeBack,  // a call it waits for is still placing its value: come back on the pool
    kIdle,      // went idle: the run ends and touches nothing more
    kEnd,       // the close is complete: end the topic
  };

  // The delivery loop's pool task: the engine itself.
  static void onRun(kit::internal::Task* t) {
    auto* e = static_cast<TopicEngine*>(t);
    // The engine may be freed once runLoop returns: the mark restores this
    // thread's own on the way out and touches nothing of the engine.
    InsideTopic mark(e);
    e->runLoop();
  }

  // One run of the delivery loop on a pool worker: passes until it goes
  // idle, comes back later, or ends the topic.
  void runLoop() {
    loop_.Run();
    Step step = Step::kAgain;
    try {
      int passes = 0;
      while ((step = pass()) == Step::kAgain) {
        if (runningHere && ++passes == kHerePasses) [[unlikely]] {
          // Others keep publishing: the pool goes on with their input, and
          // the thread that ran this (DeliverHere) gets back to its own.
          kit::internal::Pool::Get().Submit(this);
          return;
        }
      }
    } catch (...) {
      // The delivery task is gone: refuse later calls rather than accept
      // them and never deliver them, and let the failure go on. Refused
      // before onClose, as on the normal path.
      close_.Refuse();
      if (Extras* x = extras()) x->TaskFailed();
      failed_.store(true, std::memory_order_release);
      end();  // may free `this`
      throw;
    }
    if (step == Step::kComeBack) {
      // Nanoseconds, unless that caller was preempted: rather than hold
      // this worker, give the core to it and come back.
      std::this_thread::yield();
      kit::internal::Pool::Get().Submit(this);
    } else if (step == Step::kEnd) {
      end();  // may free `this`
    }
  }

  // One pass of the loop: drains what producers have finished, then looks
  // at the close, then waits briefly for input, then goes idle.
  Step pass() {
    blocked_ = false;
    bool deferred = false;
    if (drain(&deferred) != 0) return Step::kAgain;
    if (Extras* x = extras(); x && x->ServeHeld()) [[unlikely]]
      return Step::kAgain;
    if (blocked_) return Step::kComeBack;  // a barrier waits for a subscription being placed
    if (close_.Requested()) return closePass();
    if (deferred) {
      backOff();
      return Step::kAgain;
    }
    if (!runningHere && awaitInput()) return Step::kAgain;
    return lastLook() ? Step::kIdle : Step::kAgain;
  }

  // Once the close was requested: when every call that was inside its hold
  // has left, nothing can be added any more, so deliver the rest and end.
  // Every numbered subscription is in the queue then, so no barrier holds.
  Step closePass() {
    if (!close_.AllLeft()) return Step::kComeBack;
    Extras* x = extras();
    do {
      blocked_ = false;
    } while (drain(nullptr) != 0 || (x && x->ServeHeld()) || blocked_);
    return Step::kEnd;
  }

  // A producer is writing the block the loop would read next: let it write
  // a batch first. A few hundred nanoseconds, far less than the first
  // look's wake-up cost, and as much as a publisher needs for a line of
  // entries.
  static void backOff() noexcept {
    for (int i = 0; i < kBackOffPauses; ++i) kit::internal::cpuRelax();
  }
  static constexpr int kBackOffPauses = 32;

  // Announces the last look, looks, and goes idle unless something came.
  bool lastLook() {
    loop_.Checking();
    if (queue_.Empty() && !close_.Requested() && loop_.TryIdle()) return true;
    loop_.Resume();
    return false;
  }

  // Watches the queue and the close for a little while; true once there
  // is something to do.
  bool awaitInput() noexcept {
    return loop_.SpinForInput([this] { return !queue_.Empty() || close_.Requested(); });
  }

  // Takes what the queue holds, in one batch per part; returns how many
  // entries it took. `deferred` as for HandOff::Drain.
  std::size_t drain(bool* deferred) {
    const std::size_t n =
        queue_.Drain([this](Stored& msg) { deliverMessage(msg); },
                     [this](uint8_t kind, void* p) { return takePointer(kind, p); }, deferred);
    if (Extras* x = extras()) [[unlikely]]
      x->Drained(n);
    return n;
  }

  // A queued subscription, barrier or extras' record; false leaves the
  // barrier in place (blocked_): the subscription it waits for is in
  // another part.
  bool takePointer(uint8_t kind, void* p) {
    if (kind == kSubscribe) {
      std::unique_ptr<SubRecord> s(static_cast<SubRecord*>(p));
      registered_.Add(s->number);
      Extras* x = extras();
      if (!x) {
        subscribers_.push_back(Entry{std::move(s->fn), s->number});
        noteSubscribed(x);
      } else {
        x->Subscribed(std::move(s->fn), s->number);
      }
      return true;
    }
    if (kind == kExtra) {
      extras()->TakeRecord(p);
      return true;
    }
    TAVRIN_DCHECK(kind == kBarrier);
    if (registered_.Passes(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)))) return true;
    blocked_ = true;
    return false;
  }

  // After a subscription joined a list: publishes the count, then tells
  // onSubscribe (in the extras, if set).
  void noteSubscribed(Extras* x) {
    const uint32_t count = subscriberCount();
    subscriberCount_.store(count, std::memory_order_relaxed);
    if (x) x->OnSubscribe(count);
  }

  // Delivers a queued message to every subscriber. A topic without extras
  // calls its list and nothing else.
  void deliverMessage(Stored& stored) {
    if (Extras* x = extras()) [[unlikely]] {
      x->Deliver(stored);  // counts it once every subscriber has it (a lane: once queued)
      return;
    }
    if constexpr (kInlineMessage<T> && std::is_trivially_copyable_v<T>) {
      // A small trivially copyable message is read from a copy on this
      // stack, not from its slot: the slot shares a cache line with those
      // its publisher may write meanwhile.
      const T local = stored;
      deliverTo(local);
    } else {
      deliverTo(Open<T>(stored));
    }
    delivered_.Add();
  }

  // Delivers `msg` to the subscribers of the list: a plain call per
  // subscriber (the list cannot change during the pass: subscriptions reach
  // it only between messages), and the Stats count only when one left.
  void deliverTo(const T& msg) {
    if (deliverCompacting(msg, subscribers_, [](const Entry& e, const T& m) { return e.fn(m); }))
        [[unlikely]] {
      noteCount();
    }
  }

  uint32_t subscriberCount() const noexcept {
    const Extras* x = extras();
    return static_cast<uint32_t>(subscribers_.size() + (x ? x->LaneCount() : 0));
  }

  // Publishes the lists' length for Stats once a delivery changed it.
  void noteCount() {
    const uint32_t count = subscriberCount();
    if (count != subscriberCount_.load(std::memory_order_relaxed)) {
      subscriberCount_.store(count, std::memory_order_relaxed);
    }
  }

  // ---- 3. Close, end, drained -----------------------------------------

  // Begins the close (once) and makes sure the loop runs to finish it.
  void closer() {
    if (!close_.Begin()) return;
    if (Extras* x = extras()) x->Closing();
    wake();
  }

  // Ends the delivery loop: with extras, once their lanes hold nothing
  // more (or the close's bound passed), else at once. May free `this`.
  void end() {
    loop_.Done();
    subscribers_.clear();
    subscriberCount_.store(0, std::memory_order_relaxed);
    if (Extras* x = extras()) {
      x->End();  // calls finish, maybe later, maybe on another thread
      return;
    }
    finish();
  }

  // Ends the topic: calls onClose (in the extras), then sets the drained
  // mark (telling the listeners) and lets go of the loop's count, which may
  // free the topic. The mark and the release happen however onClose ends,
  // an exception included.
  void finish() {
    struct Drained {
      TopicEngine* e;
      ~Drained() {
        // Sequentially consistent, as MakeExtras's exchange and look: extras
        // made meanwhile are marked here or by their maker, maybe both.
        e->drained_.store(true, std::memory_order_seq_cst);
        if (Extras* x = e->extras_.load(std::memory_order_seq_cst)) x->MarkDrained();
        e->Unref();
      }
    } drained{this};
    if (Extras* x = extras()) x->OnClose();
  }

  // ---- State, ownership, extras -----------------------------------------

  bool Closed() const noexcept { return close_.Closed(); }
  bool Drained() const noexcept { return drained_.load(std::memory_order_acquire); }
  bool Failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  // The extras if made; null for a plain topic. Acquire: pairs with the
  // release of their compare-exchange in MakeExtras, so whoever sees the
  // pointer sees them made. Thread-safe.
  Extras* extras() const noexcept { return extras_.load(std::memory_order_acquire); }

  // The extras, made now unless they were. Thread-safe: of two threads
  // that race, one's are kept and the other's freed unused.
  template <class Make>
  Extras& MakeExtras(Make&& make) {
    if (Extras* x = extras()) return *x;
    Extras* mine = make();
    Extras* none = nullptr;
    if (extras_.compare_exchange_strong(none, mine, std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
      // A topic that drained before its extras were seen there: its listeners
      // are told now (finish's look and this one are ordered: at least one
      // of them sees the other).
      if (drained_.load(std::memory_order_seq_cst)) mine->MarkDrained();
      return *mine;
    }
    delete mine;
    return *none;
  }

  // The extras, made now with no options unless they were made.
  Extras& EnsureExtras() {
    return MakeExtras([this] { return new Extras(*this); });
  }

  // One more holder of the engine; only by one that holds it already.
  void Ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

  // One holder fewer; the last frees the topic.
  void Unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete static_cast<AsyncTopic<T>*>(this);
    }
  }

  // The context's end closes the topic: a callback on its stop token that
  // holds the engine's address only. The destructor withdraws it first
  // (waiting for a call running on another thread), and a late call finds
  // the close begun and the loop done, so it touches nothing else.
  void WatchClose(std::stop_token token) {
    if (!token.stop_possible()) return;  // a context that never ends
    watch_ = std::make_unique<std::stop_callback<Closer>>(std::move(token), Closer{this});
  }

  // What Stats needs of the core; the extras add theirs.
  void CoreStats(TopicStats& s) const {
    s.drained = Drained();  // first: once drained, what is read next is final
    s.closed = Closed();
    const bool failed = Failed();
    // What the loop delivered before what publishers counted: never more
    // delivered than published (tavrin/internal/counters.hpp), so that
    // published == delivered + dropped + pending in every snapshot.
    s.delivered = delivered_.Load();
    s.published = queue_.Pushed();
    s.subscribers = subscriberCount_.load(std::memory_order_relaxed);
    if (failed) {
      s.failures = 1;
      s.dropped.taskEnded = s.published - s.delivered;
    } else {
      s.pending = static_cast<int64_t>(s.published - s.delivered);
    }
  }

  // The parts the extras use directly.
  std::vector<Entry>& Subscribers() noexcept { return subscribers_; }
  Registrations& Registered() noexcept { return registered_; }
  bool Limited() const noexcept { return limited_; }
  bool Blocked() const noexcept { return blocked_; }
  OwnCounter& DeliveredCounter() noexcept { return delivered_; }
  // InsideThis reports whether this thread runs on the topic's behalf.
  bool InsideThis() const noexcept { return deliveringTopic == this; }

 private:
  struct Closer {
    TopicEngine* e;
    void operator()() const { e->closer(); }
  };

  // The barrier that holds this thread's later entries behind the
  // subscriptions numbered up to `barrier`.
  [[gnu::noinline]] void pushBarrier(typename Queue::Part& part, uint64_t barrier) {
    queue_.PushPointer(part, kBarrier, reinterpret_cast<void*>(static_cast<uintptr_t>(barrier)));
  }

  CloseHandshake close_;
  LoopState loop_;
  const bool limited_;               // WithMaxPending: publishers take a place in the backlog first
  bool blocked_ = false;             // the loop's: a barrier waits in this pass
  std::atomic<bool> failed_{false};  // the loop ended with an exception
  std::atomic<bool> drained_{false};  // onClose has returned
  Queue queue_;
  SubscriptionNumbers numbers_;
  std::atomic<Extras*> extras_{nullptr};
  // The loop's.
  std::vector<Entry> subscribers_;
  Registrations registered_;
  OwnCounter delivered_;
  std::atomic<uint32_t> subscriberCount_{0};
  std::atomic<uint32_t> refs_{2};  // the users' and the loop's
  std::unique_ptr<std::stop_callback<Closer>> watch_;
};

}  // namespace internal
}  // namespace tavrin
