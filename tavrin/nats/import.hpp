// Import: a local topic fed by a NATS subscription. Part of the optional
// tavrin::nats component.
//
//   // Into a topic of the caller's, subscribed first: nothing is missed.
//   auto orders = tavrin::NewAsyncTopic<std::string>(ctx);
//   (void)orders->Subscribe([](std::string s) { ...; return true; });
//   auto [imp, err] = nats::NewImport(conn, ctx, "orders.*", nats::StringCodec(), orders);
//
//   // Into a topic of the import's own, started once its subscribers are in.
//   nats::ImportOptions o;
//   o.queue = "workers";                                   // optional
//   o.topic = {tavrin::WithOnClose([] { std::puts("import drained"); })};
//   o.startLater = true;
//   auto [imp, err] = nats::NewImport<std::string>(conn, ctx, "orders.*", nats::StringCodec(), o);
//   (void)imp.Topic()->Subscribe([](std::string s) { ...; return true; });
//   (void)imp.Start();   // the subscription is made now
//   cancel();   // drains the subscription, then the topic closes and calls onClose
//
// Nothing arrives before the caller is ready. The subscription is made last,
// once the topic it feeds exists: into a topic of the caller's, after the
// subscribers the caller gave it before the call; with startLater, in
// Start(). A subscriber whose Subscribe returned before then receives the
// first message the subscription brings. (Without startLater, a subscriber
// added to Topic() after NewImport returned misses what came before it.)
//
// Promise (core NATS): at most once; messages from one publisher arrive in
// the order it sent them.
//  - Every message the subscription receives is decoded and published on
//    the topic, one at a time in arrival order, on the client's delivery
//    thread for this subscription. A payload that does not decode is
//    reported to onError (ErrUndecodable) with its subject and size,
//    counted, and skipped; the stream goes on.
//  - Subject and queue group are checked at the call (ErrBadSubject).
//    Wildcards are allowed; with a queue group each message goes to one
//    member of the group.
//  - A topic bounded by WithMaxPending that is full holds the subscription's
//    thread back (PublishWait) instead of refusing: the client buffers
//    received messages meanwhile, up to the pending limits below; past
//    those it drops them. Nothing is dropped unseen: drops are counted
//    (Stats().dropped) and reported to onError (ErrDropped, with the number
//    dropped since the last report) at most once per `dropReportInterval`,
//    and a last time when the subscription ends.
//  - When `ctx` ends the subscription is drained: the server stops sending,
//    and every message it had sent is still published on the topic; the
//    drain waits at most `drainTimeout` for the server (the link may be
//    down). Then the topic closes: it delivers what it accepted and calls
//    onClose. The same happens when the connection closes for good.
//  - If a subscriber ends the topic's delivery (it throws, without
//    WithOnFailure), the subscription is drained too; what it still brings
//    is counted (Stats().refused) and reported once (ErrDropped).
//  - After a reconnect the client re-subscribes before it sends anything
//    held for this connection; messages published by others before the
//    server has the new subscription are not received (exports hold theirs
//    for a while to leave time for it; see export.hpp).
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/sync.hpp"

namespace tavrin::nats {

// ImportOptions: the subscription and its topic.
struct ImportOptions {
  // A queue group to join; empty: a plain subscription.
  std::string queue;
  // Receives every message skipped and every report of drops.
  ErrorHook onError;
  // Options of the topic the import makes (its onClose, onSubscribe); an
  // empty option or hook does nothing. Not used for a topic of the caller's.
  std::vector<AsyncTopicOption> topic;
  // False by default: the subscription is made by NewImport. True: by
  // Import::Start(), so that subscribers added to Topic() before it miss
  // nothing; until then nothing is received.
  bool startLater = false;
  // The client's pending limits for this subscription, in messages and in
  // bytes, beyond which it drops (see the header comment).
  int pendingMessages = 1 << 20;
  int pendingBytes = 1 << 30;
  // The least time between two reports of drops.
  std::chrono::milliseconds dropReportInterval{1000};
  // How long ending the import waits for the server to confirm the end of
  // the subscription (see the header comment).
  std::chrono::milliseconds drainTimeout{2000};
};

// ImportStats: counts since the import started.
struct ImportStats {
  uint64_t received = 0;     // decoded and published on the topic
  uint64_t undecodable = 0;  // reported with ErrUndecodable
  uint64_t dropped = 0;      // dropped by the client (reported with ErrDropped)
  uint64_t refused = 0;      // refused by the topic (closed); reported with ErrDropped
};

namespace internal {

// The options record that `opts` make, applied in order to the defaults;
// an empty option changes nothing and an empty hook becomes one that does
// nothing, as NewAsyncTopic treats them. The imports read the user's
// onClose and onSubscribe from it to wrap them.
inline AsyncTopicOptions TopicOptionsOf(const std::vector<AsyncTopicOption>& opts) {
  AsyncTopicOptions o;
  tavrin::internal::applyOptions(o, opts);
  if (!o.onClose) o.onClose = [] {};
  if (!o.onSubscribe) o.onSubscribe = [](int64_t) {};
  return o;
}

// Where an import publishes: a topic of its own (all empty), or one of the
// caller's.
template <class T>
struct ImportTarget {
  AsyncTopic<T>* async = nullptr;
  SyncTopic<T>* sync = nullptr;
  // Keeps the caller's topic while the subscription lasts: the caller's
  // shared_ptr (a users' pointer keeps an AsyncTopic open), or the
  // topic's own reference for one given by reference.
  std::shared_ptr<void> keep;
};

// An import's shared state. The subscription's callbacks use it through a
// reference it holds on itself until the client's last callback for the
// subscription.
template <class T>
class Importer final : public SubscriptionObserver,
                       public std::enable_shared_from_this<Importer<T>> {
 public:
  Importer(std::shared_ptr<Conn> c, std::string subject, Codec<T> codec, ImportOptions o)
      : conn_(std::move(c)),
        subject_(std::move(subject)),
        codec_(std::move(codec)),
        opts_(std::move(o)) {}
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;
  ~Importer() override {
    if (sub_) natsSubscription_Destroy(sub_);
  }

  // Makes the topic (unless `into` names one of the caller's) and, unless
  // startLater, the subscription; the end of `ctx` ends the import.
  Error start(const kit::Context& ctx, ImportTarget<T> into) {
    ctx_ = ctx;
    async_ = into.async;
    into_ = into.sync;
    keep_ = std::move(into.keep);
    if (!async_ && !into_) makeTopic();
    if (!opts_.startLater) {
      if (Error e = begin()) return e;
    }
    std::weak_ptr<Importer> weak = this->shared_from_this();
    ctxWatch_ = ctx.AfterDone([weak] {
      if (auto self = weak.lock()) self->stop();
    });
    return {};
  }

  // Import::Start: makes the subscription once; none if it is made (now or
  // before), else why not: the client's refusal, or the import ended first.
  Error begin() {
    {
      std::lock_guard lock(startMu_);
      if (phase_ == Phase::kEnded) {
        return kit::Errorf("nats import from %s: start: %w", subject_,
                           ctx_.Err() ? ctx_.Err() : ErrTopicClosed);
      }
      if (phase_ != Phase::kWaiting) return {};
      phase_ = Phase::kStarting;
    }
    Error e = subscribe();
    bool drainNow = false;
    {
      std::lock_guard lock(startMu_);
      phase_ = e ? Phase::kEnded : Phase::kRunning;
      drainNow = !e && stopWanted_;
    }
    if (drainNow) drain();  // the import was ended during the subscribe
    return e;
  }

  const std::shared_ptr<AsyncTopic<T>>& topic() const noexcept { return topic_; }

  ImportStats stats() const {
    ImportStats s;
    s.received = received_.load(std::memory_order_relaxed);
    s.undecodable = undecodable_.load(std::memory_order_relaxed);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.refused = refused_.load(std::memory_order_relaxed);
    return s;
  }

  // Waits until the subscription has ended and the client has no more
  // callbacks for it.
  const kit::Channel<kit::Empty>& completed() const noexcept { return completed_; }

  void slowConsumer() override {
    dropsSeen_.store(true, std::memory_order_relaxed);
    (void)noteDrops();
    reportDrops(false);
  }

 private:
  // The steps of the subscription: not made yet, being made, made, or never
  // to be made (the import ended first, or the client refused it).
  enum class Phase { kWaiting, kStarting, kRunning, kEnded };

  // The topic of the import's own, whose onClose (kept for the user's)
  // ends the subscription when a subscriber or onSubscribe ended the
  // delivery loop first.
  void makeTopic() {
    auto [topicCtx, closeTopic] = kit::WithCancel(kit::Background());
    closeTopic_ = closeTopic;
    std::vector<AsyncTopicOption> topicOpts = opts_.topic;
    std::weak_ptr<Importer> weak = this->shared_from_this();
    topicOpts.push_back([weak, user = TopicOptionsOf(opts_.topic)](AsyncTopicOptions* o) {
      o->onClose = [weak, user] {
        if (auto self = weak.lock()) self->stop();
        user.onClose();
      };
    });
    topic_ = NewAsyncTopic<T>(topicCtx, topicOpts);
    async_ = topic_.get();
  }

  // The end of the import's context, or of its own topic's delivery before
  // the subscription ended (a subscriber or onSubscribe failed): drains the
  // subscription (what it still brings is counted as refused), or, before
  // Start, ends the import without one.
  void stop() {
    Phase phase;
    {
      std::lock_guard lock(startMu_);
      stopWanted_ = true;
      phase = phase_;
      if (phase == Phase::kWaiting) phase_ = Phase::kEnded;
    }
    if (phase == Phase::kWaiting) {
      finish();
    } else if (phase == Phase::kRunning && !ending_.load(std::memory_order_acquire)) {
      drain();
    }  // kStarting: begin() drains once the subscription is made
  }

  // The subscription; on an error, the import has ended (no callback of the
  // client's will come) unless the error says otherwise.
  Error subscribe() {
    self_ = this->shared_from_this();
    natsStatus s =
        opts_.queue.empty()
            ? natsConnection_Subscribe(&sub_, conn_->nc(), subject_.c_str(), &onMsg, this)
            : natsConnection_QueueSubscribe(&sub_, conn_->nc(), subject_.c_str(),
                                            opts_.queue.c_str(), &onMsg, this);
    if (s != NATS_OK) {
      sub_ = nullptr;
      self_.reset();
      finish();
      return StatusError("nats import from " + subject_ + ": subscribe", s);
    }
    conn_->watchSubscription(sub_, this->weak_from_this());
    s = natsSubscription_SetOnCompleteCB(sub_, &onComplete, this);
    if (s != NATS_OK) {  // closed already (the connection went): no callback will come
      conn_->unwatchSubscription(sub_);
      finish();
      self_.reset();
      return StatusError("nats import from " + subject_ + ": subscribe", s);
    }
    s = natsSubscription_SetPendingLimits(sub_, opts_.pendingMessages, opts_.pendingBytes);
    if (s != NATS_OK) {
      (void)natsSubscription_Unsubscribe(sub_);  // onComplete ends the import
      return StatusError("nats import from " + subject_ + ": pending limits", s);
    }
    return {};
  }

  // The import has ended: the topic of its own is told to close, a topic of
  // the caller's is let go (it stays open for the caller), Ended() closes.
  void finish() {
    closeTopic_();
    keep_.reset();
    (void)completed_.Close();
  }

  // Ends the subscription, waiting at most drainTimeout for the server to
  // confirm (the link may be down).
  void drain() {
    natsStatus s =
        natsSubscription_DrainTimeout(sub_, static_cast<int64_t>(opts_.drainTimeout.count()));
    // Refused only when the subscription is already draining or closed:
    // onComplete has run, or will.
    (void)s;
  }

  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<Importer*>(closure);
    const char* data = natsMsg_GetData(msg);
    std::string_view bytes(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    T value{};
    if (Error e = self->codec_.decode(bytes, value)) {
      bump(self->undecodable_);
      if (self->opts_.onError) {
        self->opts_.onError(kit::Errorf("nats import from %s: %s (%s): %w", self->subject_,
                                        natsMsg_GetSubject(msg), e, ErrUndecodable),
                            natsMsg_GetSubject(msg), bytes.size());
      }
    } else if (!self->publish(std::move(value))) {
      bump(self->received_);
    } else {
      bump(self->refused_);  // reported once, at the end
    }
    natsMsg_Destroy(msg);
    // Reading the client's count takes the subscription's lock, which its
    // reader thread takes per message too: only once drops have been seen,
    // and now and then in case their report is still on its way.
    if (self->dropsSeen_.load(std::memory_order_relaxed) || (++self->sinceCheck_ & 1023) == 0) {
      if (self->noteDrops()) self->reportDrops(false);
    }
  }

  // Publishes on the AsyncTopic (the import's own or the caller's), or the
  // caller's SyncTopic; an error if the message was not delivered. A
  // bounded AsyncTopic that is full holds this thread back (the client
  // buffers meanwhile, up to the pending limits) rather than dropping; one
  // that closed ends the subscription (once: `refusedOnce_`). An exception
  // from a SyncTopic's subscriber must not reach the client's thread: the
  // message counts as refused.
  //
  // One hop, not two. When this publish wakes an idle AsyncTopic and no
  // other message waits for this thread, the topic's delivery loop runs
  // here, at once (tavrin::internal::DeliverHere), rather than on a pool
  // worker that must be woken: the next message cannot come before this
  // callback returns anyway. Its subscribers then run on this thread, one
  // at a time and in order as always. While messages wait in the client,
  // or the topic is busy, the loop runs on the pool as before and this
  // thread goes on taking messages; so a slow subscriber holds this
  // thread for one pass at most, never while a backlog waits.
  Error publish(T&& value) {
    if (async_) {
      Error e = tavrin::internal::DeliverHere(
          [&] { return async_->PublishWait(waitCtx_, std::move(value)); },
          [this] { return nothingWaiting(); });
      if (e && !refusedOnce_) {
        refusedOnce_ = true;
        drain();
      }
      return e;
    }
    try {
      return into_->Publish(std::move(value));
    } catch (...) {
      return kit::Errorf("nats import from %s: a subscriber failed: %w", subject_, ErrDropped);
    }
  }

  // Whether no message waits in the client for this subscription's thread.
  bool nothingWaiting() const {
    int msgs = 0, bytes = 0;
    return natsSubscription_GetPending(sub_, &msgs, &bytes) == NATS_OK && msgs == 0;
  }

  // Adds one to a count that only the subscription's thread writes: a plain
  // load and store, not a locked read-modify-write, which on the per-message
  // path waits for the hand-off's stores to drain and showed as the
  // handler's hottest instruction.
  static void bump(std::atomic<uint64_t>& n) noexcept {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The client's last callback for the subscription.
  static void onComplete(void* closure) {
    auto* self = static_cast<Importer*>(closure);
    self->ending_.store(true, std::memory_order_release);
    (void)self->noteDrops();
    self->reportDrops(true);
    if (uint64_t n = self->refused_.load(std::memory_order_relaxed); n > 0 && self->opts_.onError) {
      self->opts_.onError(
          kit::Errorf("nats import from %s: %llu messages not delivered, the "
                      "topic had closed or a subscriber failed: %w",
                      self->subject_, static_cast<unsigned long long>(n), ErrDropped),
          self->subject_, 0);
    }
    self->conn_->unwatchSubscription(self->sub_);
    self->finish();
    // Let go on a pool task: the last reference destroys the subscription,
    // which must not happen on its own thread.
    kit::Go([last = std::move(self->self_)] {});
  }

  // Takes in the client's count of dropped messages. Every drop happens
  // while messages wait for the handler, so once drops have begun the
  // handler, which then reads the count after each message, sees the last
  // one before the subscription ends.
  bool noteDrops() {
    int64_t total = 0;
    if (natsSubscription_GetDropped(sub_, &total) != NATS_OK || total <= 0) return false;
    uint64_t t = static_cast<uint64_t>(total);
    uint64_t seen = dropped_.load(std::memory_order_relaxed);
    while (t > seen) {
      if (dropped_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  // Reports the drops not reported yet: at most once per interval, unless
  // `final`.
  void reportDrops(bool final) {
    uint64_t fresh = 0;
    {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      uint64_t total = dropped_.load(std::memory_order_relaxed);
      if (total <= reportedDrops_) return;
      if (!final && reportedOnce_ && now - lastReport_ < opts_.dropReportInterval) return;
      fresh = total - reportedDrops_;
      reportedDrops_ = total;
      reportedOnce_ = true;
      lastReport_ = now;
    }
    if (opts_.onError) {
      opts_.onError(kit::Errorf("nats import from %s: %llu more messages dropped: %w", subject_,
                                static_cast<unsigned long long>(fresh), ErrDropped),
                    subject_, 0);
    }
  }

  const std::shared_ptr<Conn> conn_;
  const std::string subject_;
  Codec<T> codec_;  // used on the subscription's thread only
  const ImportOptions opts_;
  std::shared_ptr<AsyncTopic<T>> topic_;  // the import's own; none for a topic of the caller's
  AsyncTopic<T>* async_ = nullptr;        // where to publish: topic_ or the caller's
  SyncTopic<T>* into_ = nullptr;          // or the caller's SyncTopic
  std::shared_ptr<void> keep_;            // the caller's topic, until the import ends
  kit::CancelFunc closeTopic_ = kit::WithCancel(kit::Background()).second;
  kit::Context ctx_ = kit::Background();
  natsSubscription* sub_ = nullptr;  // set in subscribe(), before any callback
  std::shared_ptr<Importer> self_;
  kit::Registration ctxWatch_;
  kit::Channel<kit::Empty> completed_ = kit::Channel<kit::Empty>::Make(0);
  std::mutex startMu_;
  Phase phase_ = Phase::kWaiting;  // under startMu_
  bool stopWanted_ = false;        // under startMu_: stop() was called
  // Written by the subscription's thread only (the client calls onMsg for
  // one subscription on one thread at a time); read by Stats().
  std::atomic<uint64_t> received_{0}, undecodable_{0}, refused_{0};
  bool refusedOnce_ = false;         // the subscription's thread only
  std::atomic<bool> ending_{false};  // the subscription has ended
  // PublishWait waits for room until the topic closes; this context never
  // ends, so that a drain still delivers everything the server had sent.
  const kit::Context waitCtx_ = kit::Background();
  std::atomic<uint64_t> dropped_{0};  // the client's count, as last seen
  std::atomic<bool> dropsSeen_{false};
  uint64_t sinceCheck_ = 0;  // the subscription's thread only
  std::mutex mu_;
  uint64_t reportedDrops_ = 0;
  bool reportedOnce_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
};

template <class T>
struct ImportAccess;

}  // namespace internal

// Import: a handle on a running import. Copies share it; dropping every
// handle does not end the import, which runs until its context ends.
template <class T>
class Import {
 public:
  Import() = default;
  explicit operator bool() const noexcept { return im_ != nullptr; }

  // The topic the subscription feeds: the import's own (empty for an import
  // into a topic of the caller's).
  [[nodiscard]] const std::shared_ptr<AsyncTopic<T>>& Topic() const noexcept {
    return im_->topic();
  }

  // Start makes the subscription of an import made with startLater (for
  // any other it does nothing): from now on messages arrive, and a
  // subscriber whose Subscribe returned before receives the first. Returns
  // none once the subscription is made (again: none, and nothing more), or
  // an error: the client's refusal (ErrClient, ErrClosed) or, once the
  // import's context has ended, one wrapping its Err(); the import has then
  // ended (Ended() is closed).
  [[nodiscard]] Error Start() const { return im_->begin(); }

  // Closed once the subscription has ended (drained or closed) and the
  // topic has been told to close (a topic of the caller's stays open).
  [[nodiscard]] const kit::Channel<kit::Empty>& Ended() const noexcept { return im_->completed(); }

  [[nodiscard]] ImportStats Stats() const { return im_->stats(); }

 private:
  friend struct internal::ImportAccess<T>;
  explicit Import(std::shared_ptr<internal::Importer<T>> i) : im_(std::move(i)) {}
  std::shared_ptr<internal::Importer<T>> im_;
};

namespace internal {

// Every NewImport: the checks at the call, then the import.
template <class T>
struct ImportAccess {
  static std::pair<Import<T>, Error> make(const Connection& conn, kit::Context ctx,
                                          std::string subject, Codec<T> codec, ImportOptions opts,
                                          ImportTarget<T> into) {
    if (Error e = CheckSubscribeSubject(subject))
      return {Import<T>(), kit::Errorf("nats import: %w", e)};
    if (!opts.queue.empty()) {
      if (Error e = CheckQueueGroup(opts.queue))
        return {Import<T>(), kit::Errorf("nats import: %w", e)};
    }
    if (!conn || conn.State()->closed()) {
      return {Import<T>(), kit::Errorf("nats import from %s: %w", subject, ErrClosed)};
    }
    auto im = std::make_shared<Importer<T>>(conn.State(), std::move(subject), std::move(codec),
                                            std::move(opts));
    if (Error e = im->start(ctx, std::move(into))) return {Import<T>(), e};
    return {Import<T>(std::move(im)), Error()};
  }
};

}  // namespace internal

// NewImport subscribes to `subject` and returns the import, whose topic
// the subscription feeds until `ctx` ends; or an empty import and an error
// (ErrBadSubject, ErrClosed, ErrClient). Subscribers added to Topic()
// receive what arrives after their Subscribe; to miss nothing, set
// ImportOptions::startLater and call Start() once they are in, or import
// into a topic of yours (below).
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    ImportOptions opts = {}) {
  return internal::ImportAccess<T>::make(conn, std::move(ctx), std::move(subject), std::move(codec),
                                         std::move(opts), {});
}

// NewImport into an AsyncTopic of the caller's, by reference or by
// shared_ptr: each message is published on `into` (waiting for room if it
// is bounded), so its subscribers, subscribed before the call, receive the
// first message the subscription brings. The import does not close `into`:
// it keeps it until the import ends (a shared_ptr held until then keeps the
// topic open). Once `into` refuses a message (it closed), the subscription
// ends too; what it still brings is counted as refused and reported once
// (ErrDropped). ImportOptions::topic does not apply; Topic() is empty.
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    AsyncTopic<T>& into, ImportOptions opts = {}) {
  return internal::ImportAccess<T>::make(conn, std::move(ctx), std::move(subject), std::move(codec),
                                         std::move(opts),
                                         {&into, nullptr, into.shared_from_this()});
}
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    std::shared_ptr<AsyncTopic<T>> into,
                                                    ImportOptions opts = {}) {
  if (!into) return {Import<T>(), kit::Errorf("nats import from %s: %w", subject, ErrNoTopic)};
  AsyncTopic<T>* topic = into.get();
  return internal::ImportAccess<T>::make(conn, std::move(ctx), std::move(subject), std::move(codec),
                                         std::move(opts), {topic, nullptr, std::move(into)});
}

// NewImport into a SyncTopic of the caller's, by reference or by
// shared_ptr: each message is published on `into` from the subscription's
// thread, so its subscribers run there, with no hop through a delivery task
// (the least latency). A reference must outlive the import: until Ended()
// is closed; a shared_ptr is held until then. A subscriber that throws is
// caught there (the client's thread must not unwind): that message counts
// as refused. ImportOptions::topic does not apply; Topic() is empty.
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    SyncTopic<T>& into, ImportOptions opts = {}) {
  return internal::ImportAccess<T>::make(conn, std::move(ctx), std::move(subject), std::move(codec),
                                         std::move(opts), {nullptr, &into, nullptr});
}
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    std::shared_ptr<SyncTopic<T>> into,
                                                    ImportOptions opts = {}) {
  if (!into) return {Import<T>(), kit::Errorf("nats import from %s: %w", subject, ErrNoTopic)};
  SyncTopic<T>* topic = into.get();
  return internal::ImportAccess<T>::make(conn, std::move(ctx), std::move(subject), std::move(codec),
                                         std::move(opts), {nullptr, topic, std::move(into)});
}

}  // namespace tavrin::nats
