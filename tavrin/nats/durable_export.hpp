// Durable export: forwards a topic's messages into a JetStream stream, each
// stored once. Part of the optional tavrin::nats component.
//
// Where the work runs: as for the core export (export.hpp). On an
// AsyncTopic the export takes the messages through a lane of its own
// (DurableExportOptions::lane, waiting for room by default), whose task
// encodes, sends and waits while the acknowledgement window is full, so
// the topic's delivery task only queues each message; a full lane then
// holds the topic to the server's pace. On a SyncTopic, with
// `onDelivery`, or by default on a connection made with sendAsap, that
// work, and the wait for the window, is on the topic's delivery: the
// publisher's thread for a SyncTopic.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/nats/export.hpp"
#include "tavrin/sync.hpp"

namespace tavrin::nats {

// DurableExportOptions: how the export takes its messages, the
// acknowledgement window and what to do with problems.
struct DurableExportOptions {
  // The lane it takes an AsyncTopic's messages through, and none at all;
  // as for the core export (ExportOptions). A SyncTopic has no lanes.
  std::optional<LaneOptions> lane;
  bool onDelivery = false;
  ErrorHook onError;
  // Messages waiting for their acknowledgement at most.
  std::size_t window = 1024;
  // A message not acknowledged in this time is sent again.
  std::chrono::milliseconds ackTimeout{2000};
  // How long finishing waits for the last acknowledgements.
  std::chrono::milliseconds finishTimeout{30000};
  // The message id of each message, from its encoded bytes (empty: the
  // export makes one, unique to this export and the message). An id the
  // caller can make again for the same message, say from an order number in
  // it, lets the server drop the copy a restarted exporter sends again
  // within the stream's duplicate window. An id must be 1 to 255 printable
  // bytes; a message whose id is not is reported (ErrBadSubject) and
  // skipped.
  std::function<std::string(std::string_view encoded)> messageId;
};

// DurableExportStats: counts since the export started.
struct DurableExportStats {
  uint64_t acked = 0;    // stored by the server (or recognised as a duplicate)
  uint64_t resent = 0;   // sends after the first
  uint64_t notSent = 0;  // reported with ErrNotSent when finishing
  uint64_t skipped = 0;  // did not encode or were oversized
  uint64_t pending = 0;  // waiting for an acknowledgement now
};

namespace internal {

// The export's own number of the message a reply acknowledges as stored,
// or 0. The reply came to `subject`, which must be `prefix` followed by
// that number (decimal as the export writes it: no leading zero, not 0, at
// most 64 bits); `body` is the server's
// answer, a stored message's (or a recognised duplicate's) {"stream":...,
// "seq":N...}; an error ({"error":...}) or anything else is not an
// acknowledgement. Reads the untrusted bytes without allocating and never
// past their end.
inline uint64_t StoredAck(std::string_view subject, std::string_view prefix,
                          std::string_view body) noexcept {
  if (subject.size() <= prefix.size() || subject.substr(0, prefix.size()) != prefix) return 0;
  if (subject[prefix.size()] == '0') return 0;  // the export writes no leading zero
  uint64_t n = 0;
  for (char c : subject.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != n) return 0;
    n = next;
  }
  if (n == 0 || body.find("\"error\"") != std::string_view::npos) return 0;
  constexpr std::string_view kSeq = "\"seq\":";
  std::size_t at = body.find(kSeq);
  if (at == std::string_view::npos) return 0;
  at += kSeq.size();
  while (at < body.size() && body[at] == ' ') ++at;
  if (at >= body.size() || body[at] < '1' || body[at] > '9')
    return 0;  // stream sequences start at 1
  return n;
}

class DurableExporter final : public LinkObserver,
                              public std::enable_shared_from_this<DurableExporter> {
 public:
  DurableExporter(std::shared_ptr<Conn> c, std::string subject, DurableExportOptions o,
                  std::size_t maxPayload)
      : conn_(std::move(c)),
        subject_(std::move(subject)),
        opts_(std::move(o)),
        maxPayload_(maxPayload),
        done_(kit::Channel<kit::Empty>::Make(0)) {
    if (opts_.window == 0) opts_.window = 1;
  }
  ~DurableExporter() override {
    if (inbox_) natsSubscription_Destroy(inbox_);
  }

  const std::string& subject() const noexcept { return subject_; }
  std::optional<LaneOptions> lane() const {
    return ChooseLane(opts_.lane, opts_.onDelivery, conn_->options().sendAsap);
  }

  Error start() {
    natsInbox* box = nullptr;
    natsStatus s = natsInbox_Create(&box);
    if (s != NATS_OK) return StatusError("nats durable export to " + subject_ + ": inbox", s);
    prefix_ = std::string(box) + ".";
    idPrefix_ = std::string(box + 7) + "-";  // the inbox's unique part: "_INBOX." is 7 bytes
    natsInbox_Destroy(box);
    self_ = shared_from_this();
    s = natsConnection_Subscribe(&inbox_, conn_->nc(), (prefix_ + "*").c_str(), &onAck, this);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(inbox_, -1, -1);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(inbox_, &onInboxDone, this);
    if (s != NATS_OK) {
      if (inbox_) (void)natsSubscription_Unsubscribe(inbox_);
      self_.reset();
      return StatusError("nats durable export to " + subject_ + ": subscribe for acks", s);
    }
    s = natsConnection_FlushTimeout(conn_->nc(), 10000);  // the server has the ack subscription
    if (s != NATS_OK) {
      (void)natsSubscription_Unsubscribe(inbox_);
      return StatusError("nats durable export to " + subject_ + ": flush", s);
    }
    kit::Go([self = shared_from_this()] { self->resendLoop(); });
    return {};
  }

  void encodeFailed(const Error& e, std::size_t size) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    report(kit::Errorf("nats durable export to %s: encode: %w", subject_, e), size);
  }

  // The durable export has no Stop: it forwards all the topic delivers.
  bool stopped() const noexcept { return false; }

  // Sends one message; waits while the window is full. One caller at a time
  // (the export's lane, or the topic's delivery).
  void accept(std::string& bytes, bool /*ownTask*/) {
    std::string id;
    if (opts_.messageId) {
      id = opts_.messageId(bytes);
      if (!ValidMessageId(id)) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        report(kit::Errorf("nats durable export to %s: message id of %zu bytes, not 1 to 255 "
                           "printable bytes: %w",
                           subject_, id.size(), ErrBadSubject),
               bytes.size());
        return;
      }
    } else {
      id = idPrefix_ + std::to_string(lastSeq_ + 1);  // lastSeq_: written by this thread only
    }
    // The server counts the header against its maximum too.
    const std::size_t total = bytes.size() + HeaderBytes(id);
    if (total > maxPayload_) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      report(kit::Errorf("nats durable export to %s: %zu bytes with the %zu-byte header, the "
                         "server takes %zu: %w",
                         subject_, total, total - bytes.size(), maxPayload_, ErrOversized),
             bytes.size());
      return;
    }
    uint64_t seq;
    {
      std::unique_lock lock(mu_);
      if (pending_.size() >= opts_.window) {
        // Full: wait until half the window is free, so that the acks wake
        // this thread once per half window, not once per message.
        waiting_ = true;
        cv_.wait(lock, [&] { return pending_.size() <= opts_.window / 2 || closed_ || finished_; });
        waiting_ = false;
      }
      if (closed_ || finished_) {
        lock.unlock();
        notSent_.fetch_add(1, std::memory_order_relaxed);
        report(
            kit::Errorf("nats durable export to %s: connection closed: %w", subject_, ErrNotSent),
            bytes.size());
        return;
      }
      seq = ++lastSeq_;
      pending_.emplace(seq,
                       Entry{std::move(bytes), std::move(id), std::chrono::steady_clock::now(), 0});
    }
    transmit(seq);
  }

  void topicGone() {
    if (finishing_.exchange(true, std::memory_order_acq_rel)) return;
    kit::Go([self = shared_from_this()] { self->finish(); });
  }

  void linkDown() override {}
  void linkUp() override {
    std::lock_guard lock(mu_);
    linkCameBack_ = true;  // resend at once what may have been lost
    cv_.notify_all();
  }
  void linkClosed() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  DurableExportStats stats() const {
    DurableExportStats s;
    s.acked = acked_.load(std::memory_order_relaxed);
    s.resent = resent_.load(std::memory_order_relaxed);
    s.notSent = notSent_.load(std::memory_order_relaxed);
    s.skipped = skipped_.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    s.pending = pending_.size();
    return s;
  }
  const kit::Channel<kit::Empty>& done() const noexcept { return done_; }
  Error result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  struct Entry {
    std::string bytes;
    std::string id;
    std::chrono::steady_clock::time_point sentAt;
    int sends;
  };

  // The bytes of the header that carries message id `id`, as the client
  // writes it: "NATS/1.0\r\n" "Nats-Msg-Id: " id "\r\n" "\r\n".
  static std::size_t HeaderBytes(const std::string& id) noexcept {
    return 10 + 13 + id.size() + 2 + 2;
  }

  static bool ValidMessageId(const std::string& id) noexcept {
    if (id.empty() || id.size() > 255) return false;
    for (char c : id) {
      if (c < ' ' || c == 0x7f) return false;  // no NUL, CR, LF or other control byte
    }
    return id.front() != ' ' && id.back() != ' ';
  }

  // Sends entry `seq` (again); a refusal leaves it due for the next pass.
  void transmit(uint64_t seq) {
    std::string bytes, id;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(seq);
      if (it == pending_.end()) return;  // acknowledged meanwhile
      it->second.sentAt = std::chrono::steady_clock::now();
      if (it->second.sends++ > 0) resent_.fetch_add(1, std::memory_order_relaxed);
      bytes = it->second.bytes;
      id = it->second.id;
    }
    const std::string reply = prefix_ + std::to_string(seq);
    natsMsg* m = nullptr;
    natsStatus s = natsMsg_Create(&m, subject_.c_str(), reply.c_str(), bytes.data(),
                                  static_cast<int>(bytes.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(conn_->nc(), m);
    if (m) natsMsg_Destroy(m);
    if (s != NATS_OK) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(seq);
      if (it != pending_.end()) it->second.sentAt = {};  // due as soon as the link is up
    }
  }

  static void onAck(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<DurableExporter*>(closure);
    const char* data = natsMsg_GetData(msg);
    std::string_view body(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const char* subject = natsMsg_GetSubject(msg);
    uint64_t seq =
        natsMsg_IsNoResponders(msg) ? 0 : StoredAck(subject ? subject : "", self->prefix_, body);
    natsMsg_Destroy(msg);
    if (seq == 0) return;  // not stored: left to be resent
    std::lock_guard lock(self->mu_);
    if (self->pending_.erase(seq) == 1) {
      self->acked_.fetch_add(1, std::memory_order_relaxed);
      std::size_t left = self->pending_.size();
      if (left == 0 || (self->waiting_ && left <= self->opts_.window / 2)) self->cv_.notify_all();
    }
  }

  static void onInboxDone(void* closure) {
    auto* self = static_cast<DurableExporter*>(closure);
    kit::Go([last = std::move(self->self_)] {});
  }

  void resendLoop() {
    auto tick =
        std::min<std::chrono::milliseconds>(opts_.ackTimeout / 4, std::chrono::milliseconds(100));
    if (tick.count() < 1) tick = std::chrono::milliseconds(1);
    std::unique_lock lock(mu_);
    while (!finished_ && !closed_) {
      cv_.wait_for(lock, tick, [&] { return linkCameBack_ || finished_ || closed_; });
      if (finished_ || closed_) break;
      bool all = linkCameBack_;
      linkCameBack_ = false;
      if (!conn_->up()) continue;
      auto now = std::chrono::steady_clock::now();
      std::vector<uint64_t> due;
      for (auto& [seq, e] : pending_) {
        if (all || now - e.sentAt >= opts_.ackTimeout) due.push_back(seq);
      }
      lock.unlock();
      for (uint64_t seq : due) transmit(seq);
      lock.lock();
    }
  }

  void finish() {
    auto deadline = std::chrono::steady_clock::now() + opts_.finishTimeout;
    std::map<uint64_t, Entry> lost;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return pending_.empty() || closed_; });
      lost.swap(pending_);
      finished_ = true;
      cv_.notify_all();
    }
    for (auto& [seq, e] : lost) {
      notSent_.fetch_add(1, std::memory_order_relaxed);
      report(kit::Errorf("nats durable export to %s: message %llu never acknowledged: %w", subject_,
                         static_cast<unsigned long long>(seq), ErrNotSent),
             e.bytes.size());
    }
    (void)natsSubscription_Unsubscribe(inbox_);  // its completion lets go of the state
    Error err;
    if (uint64_t n = notSent_.load()) {
      err = kit::Errorf("nats durable export to %s: %llu messages not stored: %w", subject_,
                        static_cast<unsigned long long>(n), ErrNotSent);
    }
    {
      std::lock_guard lock(mu_);
      result_ = err;
    }
    (void)done_.Close();
  }

  void report(const Error& e, std::size_t size) {
    if (opts_.onError) opts_.onError(e, subject_, size);
  }

  const std::shared_ptr<Conn> conn_;
  const std::string subject_;
  DurableExportOptions opts_;
  const std::size_t maxPayload_;
  std::string prefix_;    // the reply subjects: prefix_ + sequence
  std::string idPrefix_;  // the message ids: idPrefix_ + sequence
  natsSubscription* inbox_ = nullptr;
  std::shared_ptr<DurableExporter> self_;  // until the ack subscription has ended

  std::atomic<bool> finishing_{false};
  std::atomic<uint64_t> acked_{0}, resent_{0}, notSent_{0}, skipped_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> pending_;
  uint64_t lastSeq_ = 0;
  bool linkCameBack_ = false;
  bool waiting_ = false;  // the topic's delivery waits for room in the window
  bool closed_ = false;
  bool finished_ = false;
  Error result_;
  kit::Channel<kit::Empty> done_;
};

}  // namespace internal

// DurableExport: a handle on a running durable export. Copies share it.
class DurableExport {
 public:
  DurableExport() = default;
  explicit operator bool() const noexcept { return ex_ != nullptr; }
  // Closed once the export has finished.
  [[nodiscard]] const kit::Channel<kit::Empty>& Done() const noexcept { return ex_->done(); }
  // Blocks until the export has finished; none once every message is stored.
  [[nodiscard]] Error Wait() const {
    (void)ex_->done().Recv();
    return ex_->result();
  }
  [[nodiscard]] DurableExportStats Stats() const { return ex_->stats(); }

 private:
  template <class T, class Topic>
  friend std::pair<DurableExport, Error> DurableExportTopic(const Connection&, Topic&, std::string,
                                                            Codec<T>, DurableExportOptions);
  explicit DurableExport(std::shared_ptr<internal::DurableExporter> e) : ex_(std::move(e)) {}
  std::shared_ptr<internal::DurableExporter> ex_;
};

// DurableExportTopic exports `topic` to `subject`, which a stream must
// capture (see EnsureStream). Errors: ErrBadSubject, ErrClosed, ErrClient,
// or the topic's refusal.
template <class T, class Topic>
[[nodiscard]] std::pair<DurableExport, Error> DurableExportTopic(const Connection& conn,
                                                                 Topic& topic, std::string subject,
                                                                 Codec<T> codec,
                                                                 DurableExportOptions opts) {
  if (Error e = CheckPublishSubject(subject)) {
    return {DurableExport(), kit::Errorf("nats durable export: %w", e)};
  }
  if (!conn || conn.State()->closed()) {
    return {DurableExport(), kit::Errorf("nats durable export to %s: %w", subject, ErrClosed)};
  }
  auto ex = std::make_shared<internal::DurableExporter>(conn.State(), std::move(subject),
                                                        std::move(opts), conn.MaxPayload());
  if (Error e = ex->start()) return {DurableExport(), e};
  conn.State()->addObserver(ex);
  if (Error e = internal::SubscribeExport<T>(topic, ex, std::move(codec), ex->lane())) {
    return {DurableExport(), kit::Errorf("nats durable export to %s: %w", ex->subject(), e)};
  }
  return {DurableExport(std::move(ex)), Error()};
}

// NewDurableExport exports an AsyncTopic, which the export finishes with
// once it has drained, or a SyncTopic, when it is destroyed; Publish on a
// SyncTopic waits while the window is full. The topic is given by
// reference or as a shared_ptr (a null one: ErrNoTopic).
template <class T, template <class> class Topic>
requires internal::LocalTopic<Topic<T>, T>
[[nodiscard]] std::pair<DurableExport, Error> NewDurableExport(const Connection& conn,
                                                               Topic<T>& topic, std::string subject,
                                                               Codec<T> codec,
                                                               DurableExportOptions opts = {}) {
  return DurableExportTopic<T>(conn, topic, std::move(subject), std::move(codec), std::move(opts));
}

template <class T, template <class> class Topic>
requires internal::LocalTopic<Topic<T>, T>
[[nodiscard]] std::pair<DurableExport, Error> NewDurableExport(
    const Connection& conn, const std::shared_ptr<Topic<T>>& topic, std::string subject,
    Codec<T> codec, DurableExportOptions opts = {}) {
  if (!topic) {
    return {DurableExport(), kit::Errorf("nats durable export to %s: %w", subject, ErrNoTopic)};
  }
  return DurableExportTopic<T>(conn, *topic, std::move(subject), std::move(codec), std::move(opts));
}

// A unique_ptr: pass the topic itself (*topic).
template <class T, class Topic, class Deleter>
std::pair<DurableExport, Error> NewDurableExport(const Connection&,
                                                 const std::unique_ptr<Topic, Deleter>&,
                                                 std::string, Codec<T>, DurableExportOptions = {}) {
  static_assert(sizeof(Topic) == 0,
                "tavrin::nats: NewDurableExport takes the topic by reference (*topic) or as a "
                "shared_ptr, not as a unique_ptr");
  return {};
}

}  // namespace tavrin::nats
