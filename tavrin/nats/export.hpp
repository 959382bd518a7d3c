// Export: forwards every message a local topic delivers to a NATS subject.
// Part of the optional tavrin::nats component.
//
//   auto topic = tavrin::NewAsyncTopic<std::string>(ctx, tavrin::WithOnSubscribe(...));
//   auto [exp, err] = nats::NewExport(conn, *topic, "orders.new", nats::StringCodec());
//   ...                      // wait for onSubscribe, then publish on the topic
//   cancel();                // the topic closes...
//   Error e = exp.Wait();    // ...and everything it delivered has reached the server
//
// Promise (core NATS): at most once. Each message the topic delivers is
// encoded and handed to the client; the server forwards it to the
// subscribers present when it arrives.
//  - The subject is checked at the call: no wildcard, no white space, no
//    empty token (ErrBadSubject), so a bad subject fails there, not later.
//  - A message that does not encode, or whose encoding exceeds the server's
//    maximum payload (ErrOversized), is reported to onError with the subject
//    and its size, counted as skipped, and the stream goes on.
//  - While the connection is down the export holds the encoded messages (up
//    to ConnectionOptions::reconnectBufferBytes for the whole connection)
//    and sends them, in order and before any newer one, once the link is
//    back and `replayDelay` has passed (then `beforeReplay`, if set, has
//    returned): time for importers in other processes to re-subscribe, as
//    the server keeps nothing for a subject nobody listens to. Each message
//    that does not fit, or that is still held when the connection closes or
//    the export gives up, is reported to onError (ErrNotSent) and counted.
//    Messages the client had written to its socket just before the link
//    broke, before the client saw it, are lost unreported: that is the
//    at-most-once part of core NATS; use the JetStream export when every
//    message must arrive.
//  - Finishing: when the topic is done with the export (an AsyncTopic once
//    it has drained, a SyncTopic when it is destroyed) or Stop is called,
//    the export waits, up to `finishTimeout`, until nothing is held, then
//    flushes: the server has received every message sent. Then Done() is
//    closed and Wait() returns none, or an error that tells how many
//    messages were not sent (wrapping ErrNotSent) or why the flush failed
//    (wrapping ErrClient or ErrClosed).
//  - The export sees the messages the topic delivers once its subscription
//    is registered: for an AsyncTopic, wait for the topic's onSubscribe
//    before publishing what must be exported.
// Where the work runs. On an AsyncTopic the export takes the topic's
// messages through a lane of its own (ExportOptions::lane, tavrin/lane.hpp):
// the topic's delivery task only queues each message (by reference to the
// topic's one stored copy, no copy per message) and goes on to the other
// subscribers; the lane's task encodes and sends, in the order the topic
// delivers. By default the lane waits for room when full, so nothing is
// lost: the topic then slows to the export's pace, but only while the lane
// is full (a burst up to its capacity costs the topic nothing more than the
// queueing). A lane that drops or ends instead (Overflow) never holds the
// topic; what it drops is counted by the topic (TopicStats::lanes and its
// slow-subscriber hook), not by the export. With `onDelivery`, and by
// default on a connection made with sendAsap, the export runs on the
// topic's delivery task instead: no wake-up of a lane's task between the
// topic and the socket, the least latency, but every subscriber is held to
// the export's pace. A SyncTopic has no lanes: its export encodes on the
// publisher's thread, where its other subscribers run. There, and without a
// lane, sending keeps the order: on a connection made with sendAsap it
// happens on the delivery too; otherwise a sender task of the export
// publishes what the delivery queued, in batches, so that the topic and the
// client work side by side.
// Thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/lane.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/sync.hpp"

namespace tavrin::nats {

// The lane an export takes an AsyncTopic's messages through unless told
// otherwise: the lanes' default capacity, waiting for room when full.
[[nodiscard]] inline LaneOptions ExportLane(int64_t capacity = kDefaultLaneCapacity) {
  return WithLane(capacity, Overflow::kWait);
}

// ExportOptions: how an export takes its messages, what it does with
// problems and after a reconnect.
struct ExportOptions {
  // The lane it takes an AsyncTopic's messages through (see the header
  // comment; a SyncTopic has no lanes). Unset: ExportLane(), a lane that
  // waits for room; but none on a connection made with sendAsap, which
  // asks for the least latency: the export then runs on the topic's
  // delivery task, as with `onDelivery`. Set it for a lane there too.
  std::optional<LaneOptions> lane;
  // No lane whatever the connection: the export encodes and sends on the
  // topic's delivery task, which holds every subscriber of the topic to
  // the export's pace.
  bool onDelivery = false;
  // Receives every message skipped or not sent; see ErrorHook.
  ErrorHook onError;
  // After a reconnect, how long to hold the messages kept meanwhile before
  // sending them: longer than the importers' reconnect wait plus the
  // client's reconnect jitter (100 ms) so that they have re-subscribed.
  std::chrono::milliseconds replayDelay{500};
  // If set, also called (on a pool task) after replayDelay, before the held
  // messages are sent: return once the importers are known to be back.
  std::function<void()> beforeReplay;
  // How long finishing waits for held messages to be sent, and then for the
  // flush.
  std::chrono::milliseconds finishTimeout{10000};
};

// ExportStats: counts since the export started.
struct ExportStats {
  uint64_t sent = 0;     // handed to the client's connection
  uint64_t notSent = 0;  // reported with ErrNotSent
  uint64_t skipped = 0;  // did not encode or were oversized
  uint64_t held = 0;     // held now, waiting for the link
};

namespace internal {

// The lane an export takes, from its options and its connection's sendAsap.
inline std::optional<LaneOptions> ChooseLane(const std::optional<LaneOptions>& lane,
                                             bool onDelivery, bool sendAsap) {
  if (onDelivery) return std::nullopt;
  if (lane) return lane;
  if (sendAsap) return std::nullopt;
  return ExportLane();
}

// The part of an export that deals in bytes.
class Exporter final : public LinkObserver, public std::enable_shared_from_this<Exporter> {
 public:
  Exporter(std::shared_ptr<Conn> c, std::string subject, ExportOptions o, std::size_t maxPayload)
      : conn_(std::move(c)),
        subject_(std::move(subject)),
        opts_(std::move(o)),
        maxPayload_(maxPayload),
        done_(kit::Channel<kit::Empty>::Make(0)) {}

  const std::string& subject() const noexcept { return subject_; }
  std::optional<LaneOptions> lane() const {
    return ChooseLane(opts_.lane, opts_.onDelivery, direct_);
  }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  // Reports a message that did not encode.
  void encodeFailed(const Error& e, std::size_t size) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    report(kit::Errorf("nats export to %s: encode: %w", subject_, e), size);
  }

  // Takes one encoded message; may move from `bytes` (and give it back
  // another string to reuse). From the export's own lane (`ownTask`) it is
  // sent at once: the lane is the queue, and waiting on the client there
  // is what makes a full lane hold the topic back, where a second queue
  // would grow without bound. From the topic's delivery, on a connection
  // set for latency (sendAsap), it is sent at once too; otherwise it is
  // queued for the sender task, so that the topic's delivery and the
  // client's publishing run side by side rather than one after the other.
  void accept(std::string& bytes, bool ownTask) {
    if (ownTask || direct_) {
      send(bytes);
      return;
    }
    bool start = false;
    {
      std::lock_guard lock(qmu_);
      queue_.push_back(std::move(bytes));
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      if (!senderRunning_) start = senderRunning_ = true;
    }
    if (start) kit::Go([self = shared_from_this()] { self->drainQueue(); });
  }

  // Sends one encoded message, or holds it while the link is down. May move
  // from `bytes`. One caller at a time: the export's lane, the delivery
  // (sendAsap) or the sender task.
  void send(std::string& bytes) {
    if (bytes.size() > maxPayload_) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      report(kit::Errorf("nats export to %s: %zu bytes, the server takes %zu: %w", subject_,
                         bytes.size(), maxPayload_, ErrOversized),
             bytes.size());
      return;
    }
    bool refused = false;
    for (;;) {
      if (!refused && !holding_.load(std::memory_order_acquire)) {
        natsStatus s = publish(bytes);
        if (s == NATS_OK) return;
        if (!holdable(s)) {
          notSent(
              kit::Wrap("nats export to " + subject_ + ": " + natsStatus_GetText(s), ErrNotSent),
              bytes.size());
          return;
        }
        refused = true;  // the client is reconnecting, maybe before it told us
      }
      std::unique_lock lock(mu_);
      if (refused) holding_.store(true, std::memory_order_release);
      if (!holding_.load(std::memory_order_relaxed)) continue;  // a replay ended meanwhile
      hold(lock, bytes);
      return;
    }
  }

  // The topic is done with the export: finish on a pool task.
  void topicGone() {
    if (finishing_.exchange(true, std::memory_order_acq_rel)) return;
    kit::Go([self = shared_from_this()] { self->finish(); });
  }

  void stop() {
    stopped_.store(true, std::memory_order_release);
    topicGone();
  }

  void linkDown() override {
    std::lock_guard lock(mu_);
    holding_.store(true, std::memory_order_release);
  }
  void linkUp() override {
    std::lock_guard lock(mu_);
    scheduleReplay();
  }
  void linkClosed() override {
    std::deque<std::string> lost;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      lost.swap(held_);
      for (const std::string& m : lost) conn_->heldBytes.fetch_sub(m.size());
      holding_.store(false, std::memory_order_release);
      cv_.notify_all();
    }
    for (const std::string& m : lost) {
      notSent(kit::Errorf("nats export to %s: connection closed: %w", subject_, ErrNotSent),
              m.size());
    }
  }

  ExportStats stats() const {
    ExportStats s;
    s.sent = sent_.load(std::memory_order_relaxed);
    s.notSent = notSent_.load(std::memory_order_relaxed);
    s.skipped = skipped_.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    s.held = held_.size();
    return s;
  }

  const kit::Channel<kit::Empty>& done() const noexcept { return done_; }
  Error result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  natsStatus publish(const std::string& bytes) {
    natsStatus s = natsConnection_Publish(conn_->nc(), subject_.c_str(), bytes.data(),
                                          static_cast<int>(bytes.size()));
    if (s == NATS_OK) sent_.fetch_add(1, std::memory_order_relaxed);
    return s;
  }

  // The sender task: sends what the delivery queued, in order, batch by
  // batch, and ends when the queue is empty (the next message starts it
  // again).
  void drainQueue() {
    std::vector<std::string> batch;
    for (;;) {
      {
        std::lock_guard lock(qmu_);
        for (std::string& b : batch) {
          if (spare_.size() >= kSpares) break;
          b.clear();
          spare_.push_back(std::move(b));
        }
        batch.clear();
        if (queue_.empty()) {
          senderRunning_ = false;
          qcv_.notify_all();
          return;
        }
        batch.swap(queue_);
      }
      for (std::string& b : batch) send(b);
    }
  }

  // The client refuses while it reconnects (its own buffer is kept minimal).
  static bool holdable(natsStatus s) {
    return s == NATS_INSUFFICIENT_BUFFER || s == NATS_CONNECTION_DISCONNECTED;
  }

  // Under mu_: keeps `bytes` to send after the reconnect, or reports it.
  void hold(std::unique_lock<std::mutex>& lock, std::string& bytes) {
    std::size_t n = bytes.size();
    if (closed_) {
      lock.unlock();
      notSent(kit::Errorf("nats export to %s: connection closed: %w", subject_, ErrNotSent), n);
      return;
    }
    std::size_t before = conn_->heldBytes.fetch_add(n);
    if (before + n > conn_->options().reconnectBufferBytes) {
      conn_->heldBytes.fetch_sub(n);
      lock.unlock();
      notSent(kit::Errorf("nats export to %s: disconnected and the reconnect buffer (%zu bytes) "
                          "is full: %w",
                          subject_, conn_->options().reconnectBufferBytes, ErrNotSent),
              n);
      return;
    }
    held_.push_back(std::move(bytes));
    // The reconnect may have been seen before this message was refused.
    if (conn_->up()) scheduleReplay();
  }

  // Under mu_.
  void scheduleReplay() {
    if (replayScheduled_ || !holding_.load(std::memory_order_relaxed)) return;
    replayScheduled_ = true;
    kit::Go([self = shared_from_this()] { self->replay(); });
  }

  void replay() {
    std::this_thread::sleep_for(opts_.replayDelay);
    if (opts_.beforeReplay) opts_.beforeReplay();
    for (;;) {
      std::string msg;
      {
        std::lock_guard lock(mu_);
        if (held_.empty() || closed_) {
          if (!closed_) holding_.store(false, std::memory_order_release);
          replayScheduled_ = false;
          cv_.notify_all();
          return;
        }
        msg = std::move(held_.front());
        held_.pop_front();
      }
      conn_->heldBytes.fetch_sub(msg.size());
      natsStatus s = publish(msg);
      if (s == NATS_OK) continue;
      if (holdable(s)) {  // down again: the next reconnect goes on from here
        std::lock_guard lock(mu_);
        conn_->heldBytes.fetch_add(msg.size());
        held_.push_front(std::move(msg));
        replayScheduled_ = false;
        if (conn_->up()) scheduleReplay();
        return;
      }
      notSent(kit::Wrap("nats export to " + subject_ + ": " + natsStatus_GetText(s), ErrNotSent),
              msg.size());
    }
  }

  void finish() {
    auto deadline = std::chrono::steady_clock::now() + opts_.finishTimeout;
    {
      // Everything the topic delivered has gone through send().
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [&] { return !senderRunning_ && queue_.empty(); });
    }
    std::deque<std::string> lost;
    bool closed = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return closed_ || !holding_.load(); });
      lost.swap(held_);
      for (const std::string& m : lost) conn_->heldBytes.fetch_sub(m.size());
      closed = closed_;
    }
    for (const std::string& m : lost) {
      notSent(kit::Errorf("nats export to %s: still disconnected when finishing: %w", subject_,
                          ErrNotSent),
              m.size());
    }
    Error err;
    if (!closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      natsStatus s = natsConnection_FlushTimeout(conn_->nc(), std::max<int64_t>(left.count(), 1));
      if (s != NATS_OK) err = StatusError("nats export to " + subject_ + ": flush", s);
    }
    uint64_t lostCount = notSent_.load();
    if (!err && lostCount > 0) {
      err = kit::Errorf("nats export to %s: %llu messages not sent: %w", subject_,
                        static_cast<unsigned long long>(lostCount), ErrNotSent);
    }
    {
      std::lock_guard lock(mu_);
      result_ = err;
    }
    (void)done_.Close();
  }

  void notSent(const Error& e, std::size_t size) {
    notSent_.fetch_add(1, std::memory_order_relaxed);
    report(e, size);
  }

  void report(const Error& e, std::size_t size) {
    if (opts_.onError) opts_.onError(e, subject_, size);
  }

  const std::shared_ptr<Conn> conn_;
  const std::string subject_;
  const ExportOptions opts_;
  const std::size_t maxPayload_;
  const bool direct_ = conn_->options().sendAsap;

  // The queue from the delivery to the sender task, and strings to reuse.
  static constexpr std::size_t kSpares = 1024;
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<std::string> queue_;
  std::vector<std::string> spare_;
  bool senderRunning_ = false;

  std::atomic<bool> holding_{false};  // written under mu_; read without it on the fast path
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<uint64_t> sent_{0}, notSent_{0}, skipped_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> held_;
  bool replayScheduled_ = false;
  bool closed_ = false;
  Error result_;
  kit::Channel<kit::Empty> done_;
};

// The subscription of an export (core or durable) on its topic: encodes
// each message the topic delivers and hands the bytes to the exporter `Ex`,
// which provides stopped(), encodeFailed(), accept() and topicGone(). The
// topic (or the export's lane in it) owns the only reference; when it
// destroys its copy (an AsyncTopic once drained, a SyncTopic when
// destroyed), the export finishes.
template <class T, class Ex>
struct ExportLink {
  ExportLink(std::shared_ptr<Ex> e, Codec<T> c, bool own)
      : ex(std::move(e)), codec(std::move(c)), ownTask(own) {}
  ExportLink(const ExportLink&) = delete;
  ExportLink& operator=(const ExportLink&) = delete;
  ~ExportLink() { ex->topicGone(); }

  bool deliver(const T& msg) {
    if (ex->stopped()) return false;
    buf.clear();
    if (Error e = codec.encode(msg, buf)) {
      ex->encodeFailed(e, buf.size());
      return true;
    }
    ex->accept(buf, ownTask);
    return true;
  }

  std::shared_ptr<Ex> ex;
  Codec<T> codec;
  const bool ownTask;  // called on a lane of the export's own
  std::string buf;     // reused: delivery is one message at a time
};

// Subscribes the link of exporter `ex` to `topic`, through `lane` where the
// topic takes one (an AsyncTopic) and `lane` is set; the topic's refusal, if
// any. The link takes each message by const reference: no copy per
// message. A topic keeps its lanes (and their callbacks) for its Stats as
// long as it lives, so an export in a lane learns of the topic's end from
// its drain instead: by then every call of its lane has returned.
template <class T, class Ex, class Topic>
Error SubscribeExport(Topic& topic, const std::shared_ptr<Ex>& ex, Codec<T> codec,
                      const std::optional<LaneOptions>& lane) {
  constexpr bool kLanes = requires(Subscriber<T> f, const LaneOptions& o) {
    { topic.Subscribe(std::move(f), o) } -> std::same_as<Error>;
    topic.WhenDrained();
  };
  const bool own = kLanes && lane.has_value();
  auto link = std::make_shared<ExportLink<T, Ex>>(ex, std::move(codec), own);
  Subscriber<T> sub = [link](const T& msg) { return link->deliver(msg); };
  link.reset();  // the topic's copy is now the only owner
  if constexpr (kLanes) {
    if (own) {
      Error e = topic.Subscribe(std::move(sub), *lane);
      if (!e) topic.WhenDrained().Then([ex](const Error&) { ex->topicGone(); });
      return e;
    }
  }
  return topic.Subscribe(std::move(sub));
}

// The two topics of this library, which the New*Export functions take.
template <class Topic, class T>
concept LocalTopic = std::is_same_v<Topic, AsyncTopic<T>> || std::is_same_v<Topic, SyncTopic<T>>;

}  // namespace internal

// Export: a handle on a running export. Copies share it; dropping every
// handle does not stop the export, which runs as long as its topic.
class Export {
 public:
  Export() = default;
  explicit operator bool() const noexcept { return ex_ != nullptr; }

  // Done is closed once the export has finished (see the header comment).
  [[nodiscard]] const kit::Channel<kit::Empty>& Done() const noexcept { return ex_->done(); }

  // Wait blocks until the export has finished, then returns its result.
  [[nodiscard]] Error Wait() const {
    (void)ex_->done().Recv();
    return ex_->result();
  }

  // Stop forwards nothing delivered from now on and finishes.
  void Stop() const { ex_->stop(); }

  [[nodiscard]] ExportStats Stats() const { return ex_->stats(); }

 private:
  template <class T, class Topic>
  friend std::pair<Export, Error> ExportTopic(const Connection&, Topic&, std::string, Codec<T>,
                                              ExportOptions);
  explicit Export(std::shared_ptr<internal::Exporter> e) : ex_(std::move(e)) {}
  std::shared_ptr<internal::Exporter> ex_;
};

// ExportTopic subscribes an export of `topic` to `subject`. Any topic with
// Subscribe(Subscriber<T>) will do; NewExport below names the two of this
// library. Returns the export, or an empty one and an error: ErrBadSubject,
// ErrClosed (the connection), or the topic's refusal (ErrTopicClosed).
template <class T, class Topic>
[[nodiscard]] std::pair<Export, Error> ExportTopic(const Connection& conn, Topic& topic,
                                                   std::string subject, Codec<T> codec,
                                                   ExportOptions opts) {
  if (Error e = CheckPublishSubject(subject)) return {Export(), kit::Errorf("nats export: %w", e)};
  if (!conn || conn.State()->closed()) {
    return {Export(), kit::Errorf("nats export to %s: %w", subject, ErrClosed)};
  }
  auto ex = std::make_shared<internal::Exporter>(conn.State(), std::move(subject), std::move(opts),
                                                 conn.MaxPayload());
  conn.State()->addObserver(ex);
  if (Error e = internal::SubscribeExport<T>(topic, ex, std::move(codec), ex->lane())) {
    return {Export(), kit::Errorf("nats export to %s: %w", ex->subject(), e)};
  }
  return {Export(std::move(ex)), Error()};
}

// NewExport exports an AsyncTopic, which the export finishes with once it
// has drained, or a SyncTopic, when it is destroyed or Stop is called. The
// topic is given by reference or as a shared_ptr (a null one: ErrNoTopic);
// the export never holds it, the topic holds the export's subscription.
template <class T, template <class> class Topic>
requires internal::LocalTopic<Topic<T>, T>
[[nodiscard]] std::pair<Export, Error> NewExport(const Connection& conn, Topic<T>& topic,
                                                 std::string subject, Codec<T> codec,
                                                 ExportOptions opts = {}) {
  return ExportTopic<T>(conn, topic, std::move(subject), std::move(codec), std::move(opts));
}

template <class T, template <class> class Topic>
requires internal::LocalTopic<Topic<T>, T>
[[nodiscard]] std::pair<Export, Error> NewExport(const Connection& conn,
                                                 const std::shared_ptr<Topic<T>>& topic,
                                                 std::string subject, Codec<T> codec,
                                                 ExportOptions opts = {}) {
  if (!topic) return {Export(), kit::Errorf("nats export to %s: %w", subject, ErrNoTopic)};
  return ExportTopic<T>(conn, *topic, std::move(subject), std::move(codec), std::move(opts));
}

// A unique_ptr: pass the topic itself (*topic), as the other calls that
// take a topic accept it by reference or as a shared_ptr.
template <class T, class Topic, class Deleter>
std::pair<Export, Error> NewExport(const Connection&, const std::unique_ptr<Topic, Deleter>&,
                                   std::string, Codec<T>, ExportOptions = {}) {
  static_assert(sizeof(Topic) == 0,
                "tavrin::nats: NewExport takes the topic by reference (*topic) or as a "
                "shared_ptr, not as a unique_ptr");
  return {};
}

}  // namespace tavrin::nats
