// Import: a local AsyncTopic fed by a NATS subscription. Part of the
// optional tavrin::nats component.
//
//   nats::ImportOptions o;
//   o.queue = "workers";                                   // optional
//   o.topic = {tavrin::WithOnClose([] { std::puts("import drained"); })};
//   auto [imp, err] = nats::NewImport<std::string>(conn, ctx, "orders.*", nats::StringCodec(), o);
//   (void)imp.Topic()->Subscribe([](std::string s) { ...; return true; });
//   cancel();   // drains the subscription, then the topic closes and calls onClose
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
  // Options of the topic the import makes (its onClose, onSubscribe).
  std::vector<AsyncTopicOption> topic;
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

  // `into`: a SyncTopic of the caller's to publish into on the
  // subscription's thread, instead of a topic of the import's own.
  Error start(const kit::Context& ctx, SyncTopic<T>* into = nullptr) {
    into_ = into;
    if (into_) return subscribe(ctx);
    auto [topicCtx, closeTopic] = kit::WithCancel(kit::Background());
    closeTopic_ = closeTopic;
    std::vector<AsyncTopicOption> topicOpts = opts_.topic;
    std::weak_ptr<Importer> weak = this->shared_from_this();
    topicOpts.push_back([weak, user = makeOptions(opts_.topic)](AsyncTopicOptions* o) {
      o->onClose = [weak, user] {
        // Closed before the subscription ended: a subscriber or onSubscribe
        // ended the delivery loop. End the subscription too; what it still
        // brings is counted as refused.
        if (auto self = weak.lock()) {
          if (!self->ending_.load(std::memory_order_acquire)) self->drain();
        }
        user.onClose();
      };
    });
    topic_ = NewAsyncTopic<T>(topicCtx, topicOpts);
    return subscribe(ctx);
  }

  Error subscribe(const kit::Context& ctx) {
    std::weak_ptr<Importer> weak = this->shared_from_this();
    self_ = this->shared_from_this();
    natsStatus s =
        opts_.queue.empty()
            ? natsConnection_Subscribe(&sub_, conn_->nc(), subject_.c_str(), &onMsg, this)
            : natsConnection_QueueSubscribe(&sub_, conn_->nc(), subject_.c_str(),
                                            opts_.queue.c_str(), &onMsg, this);
    if (s != NATS_OK) {
      sub_ = nullptr;
      self_.reset();
      closeTopic_();
      return StatusError("nats import from " + subject_ + ": subscribe", s);
    }
    conn_->watchSubscription(sub_, this->weak_from_this());
    s = natsSubscription_SetOnCompleteCB(sub_, &onComplete, this);
    if (s != NATS_OK) {  // closed already (the connection went): no callback will come
      conn_->unwatchSubscription(sub_);
      closeTopic_();
      (void)completed_.Close();
      self_.reset();
      return StatusError("nats import from " + subject_ + ": subscribe", s);
    }
    s = natsSubscription_SetPendingLimits(sub_, opts_.pendingMessages, opts_.pendingBytes);
    if (s != NATS_OK) {
      (void)natsSubscription_Unsubscribe(sub_);  // onComplete closes the topic
      return StatusError("nats import from " + subject_ + ": pending limits", s);
    }
    ctxWatch_ = ctx.AfterDone([weak] {
      if (auto self = weak.lock()) self->drain();
    });
    return {};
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
  static AsyncTopicOptions makeOptions(const std::vector<AsyncTopicOption>& opts) {
    AsyncTopicOptions o;
    for (const AsyncTopicOption& opt : opts) opt(&o);
    return o;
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

  // Publishes on the import's topic, or the caller's SyncTopic; an error if
  // the message was not delivered. A bounded AsyncTopic that is full holds
  // this thread back (the client buffers meanwhile, up to the pending
  // limits) rather than dropping. An exception from a SyncTopic's
  // subscriber must not reach the client's thread: the message counts as
  // refused.
  Error publish(T&& value) {
    if (!into_) return topic_->PublishWait(waitCtx_, std::move(value));
    try {
      return into_->Publish(std::move(value));
    } catch (...) {
      return kit::Errorf("nats import from %s: a subscriber failed: %w", subject_, ErrDropped);
    }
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
    self->closeTopic_();
    (void)self->completed_.Close();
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
  std::shared_ptr<AsyncTopic<T>> topic_;  // none when publishing into into_
  SyncTopic<T>* into_ = nullptr;
  kit::CancelFunc closeTopic_ = kit::WithCancel(kit::Background()).second;
  natsSubscription* sub_ = nullptr;
  std::shared_ptr<Importer> self_;
  kit::Registration ctxWatch_;
  kit::Channel<kit::Empty> completed_ = kit::Channel<kit::Empty>::Make(0);
  // Written by the subscription's thread only (the client calls onMsg for
  // one subscription on one thread at a time); read by Stats().
  std::atomic<uint64_t> received_{0}, undecodable_{0}, refused_{0};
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

}  // namespace internal

// Import: a handle on a running import. Copies share it; dropping every
// handle does not end the import, which runs until its context ends.
template <class T>
class Import {
 public:
  Import() = default;
  explicit operator bool() const noexcept { return im_ != nullptr; }

  // The topic the subscription feeds (empty for an import into a SyncTopic
  // of the caller's).
  [[nodiscard]] const std::shared_ptr<AsyncTopic<T>>& Topic() const noexcept {
    return im_->topic();
  }

  // Closed once the subscription has ended (drained or closed) and the
  // topic has been told to close.
  [[nodiscard]] const kit::Channel<kit::Empty>& Ended() const noexcept { return im_->completed(); }

  [[nodiscard]] ImportStats Stats() const { return im_->stats(); }

 private:
  template <class U>
  friend std::pair<Import<U>, Error> NewImport(const Connection&, kit::Context, std::string,
                                               Codec<U>, ImportOptions);
  template <class U>
  friend std::pair<Import<U>, Error> NewImport(const Connection&, kit::Context, std::string,
                                               Codec<U>, SyncTopic<U>&, ImportOptions);
  explicit Import(std::shared_ptr<internal::Importer<T>> i) : im_(std::move(i)) {}
  std::shared_ptr<internal::Importer<T>> im_;
};

// NewImport subscribes to `subject` and returns the import, whose topic
// the subscription feeds until `ctx` ends; or an empty import and an error
// (ErrBadSubject, ErrClosed, ErrClient).
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    ImportOptions opts = {}) {
  if (Error e = CheckSubscribeSubject(subject))
    return {Import<T>(), kit::Errorf("nats import: %w", e)};
  if (!opts.queue.empty()) {
    if (Error e = CheckQueueGroup(opts.queue))
      return {Import<T>(), kit::Errorf("nats import: %w", e)};
  }
  if (!conn || conn.State()->closed()) {
    return {Import<T>(), kit::Errorf("nats import from %s: %w", subject, ErrClosed)};
  }
  auto im = std::make_shared<internal::Importer<T>>(conn.State(), std::move(subject),
                                                    std::move(codec), std::move(opts));
  if (Error e = im->start(ctx)) return {Import<T>(), e};
  return {Import<T>(std::move(im)), Error()};
}

// NewImport into a SyncTopic of the caller's: each message is published on
// `into` from the subscription's thread, so its subscribers run there, with
// no hop through a delivery task (the least latency). `into` must outlive
// the import: until Ended() is closed. A subscriber that throws is caught
// there (the client's thread must not unwind): that message counts as
// refused. ImportOptions::topic does not apply; Topic() is empty.
template <class T>
[[nodiscard]] std::pair<Import<T>, Error> NewImport(const Connection& conn, kit::Context ctx,
                                                    std::string subject, Codec<T> codec,
                                                    SyncTopic<T>& into, ImportOptions opts = {}) {
  if (Error e = CheckSubscribeSubject(subject))
    return {Import<T>(), kit::Errorf("nats import: %w", e)};
  if (!opts.queue.empty()) {
    if (Error e = CheckQueueGroup(opts.queue))
      return {Import<T>(), kit::Errorf("nats import: %w", e)};
  }
  if (!conn || conn.State()->closed()) {
    return {Import<T>(), kit::Errorf("nats import from %s: %w", subject, ErrClosed)};
  }
  auto im = std::make_shared<internal::Importer<T>>(conn.State(), std::move(subject),
                                                    std::move(codec), std::move(opts));
  if (Error e = im->start(ctx, &into)) return {Import<T>(), e};
  return {Import<T>(std::move(im)), Error()};
}

}  // namespace tavrin::nats
