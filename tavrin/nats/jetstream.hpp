// Durable mode over JetStream: the server stores every exported message,
// and a durable consumer keeps, across restarts, what an import has not
// finished. Part of the optional tavrin::nats component.
//
//   (void)nats::EnsureStream(conn, {.name = "ORDERS", .subjects = {"orders.>"}});
//   auto [exp, e1] = nats::NewDurableExport(conn, *topic, "orders.new", codec);
//   auto [imp, e2] = nats::NewDurableImport<Order>(conn, ctx, "ORDERS", "billing", codec);
//
// Promise: at least once, deduplicated.
//  - Export. Each message gets a message id (unique to this export and the
//    message) and is published with a reply subject for the server's
//    acknowledgement. Up to `window` messages wait for theirs at a time;
//    when the window is full the topic's delivery waits (back-pressure, no
//    loss). A message not acknowledged within `ackTimeout`, or refused
//    while the link was down, is sent again with the same id once the link
//    is up; the server stores a message id once within the stream's
//    duplicate window, so a resend is never stored twice. Around a resend
//    the stored order may differ from the published order. The export
//    finishes when the topic lets it go: once every message is
//    acknowledged (then Wait() returns none), or after `finishTimeout`, when
//    each message still unacknowledged is reported (ErrNotSent) and counted.
//  - Import. A durable consumer (created if missing, never deleted by the
//    import) pushes the stream's messages; the import publishes each on its
//    topic and acknowledges it only once the topic has delivered it to every
//    subscriber: when the topic starts on the next message, or when it
//    closes. So a process that stops or crashes and comes back on the same
//    durable name receives every message it had not finished (those that
//    were out with the old process once the consumer's ackWait has passed
//    for them); the ones it
//    had finished but whose acknowledgement was not yet sent (the last few
//    before a crash) come again too. Within one import, redeliveries of
//    messages already published on the topic are recognised by their stream
//    sequence and dropped: no duplicate reaches the subscribers, also when
//    the server restarts and acknowledgements in flight were lost.
//  - Undecodable payloads are reported (ErrUndecodable), counted, and
//    terminated at the server (never redelivered).
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/nats/export.hpp"
#include "tavrin/sync.hpp"

namespace tavrin::nats {

// StreamConfig: a JetStream stream, stored on disk.
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  // How long the server remembers message ids to drop duplicates.
  std::chrono::milliseconds duplicateWindow{std::chrono::minutes(2)};
};

namespace internal {

// A JetStream context, destroyed with its holder.
struct JsContext {
  jsCtx* js = nullptr;
  JsContext() = default;
  JsContext(const JsContext&) = delete;
  JsContext& operator=(const JsContext&) = delete;
  ~JsContext() {
    if (js) jsCtx_Destroy(js);
  }
  Error open(const Connection& conn, const std::string& what) {
    jsOptions o;
    jsOptions_Init(&o);
    natsStatus s = natsConnection_JetStream(&js, conn.Native(), &o);
    if (s != NATS_OK) return StatusError(what + ": jetstream", s);
    return {};
  }
};

inline Error JsError(const std::string& what, natsStatus s, jsErrCode code) {
  std::string text = what + ": " + natsStatus_GetText(s);
  if (code != 0) text += " (jetstream error " + std::to_string(static_cast<int>(code)) + ")";
  return kit::Wrap(text, ErrClient);
}

// The stream sequence of a message a consumer pushed, read from its reply
// subject "$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer
// seq>.<time>.<pending>" without allocating; 0 for a reply subject of any
// other form (the caller then asks the client, which knows every form).
inline uint64_t StreamSeqOfReply(std::string_view reply) noexcept {
  constexpr std::string_view kPrefix = "$JS.ACK.";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return 0;
  std::string_view tokens[7];
  std::size_t n = 0, start = kPrefix.size();
  for (;;) {
    std::size_t dot = reply.find('.', start);
    if (n == 7) return 0;  // more tokens than this form has
    tokens[n++] = reply.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 7 || tokens[0].empty() || tokens[1].empty()) return 0;
  for (std::size_t i = 2; i < 7; ++i) {  // the numbers
    if (tokens[i].empty()) return 0;
    for (char c : tokens[i]) {
      if (c < '0' || c > '9') return 0;
    }
  }
  uint64_t seq = 0;
  for (char c : tokens[3]) {
    uint64_t next = seq * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != seq) return 0;  // overflow: not a sequence
    seq = next;
  }
  return seq;
}

// A set of non-zero 64-bit keys in one array (open addressing, linear
// probing, deletion by shifting back): no allocation per key, unlike a
// node-based set, and it keeps its capacity once grown.
class SeqSet {
 public:
  bool contains(uint64_t k) const noexcept {
    if (size_ == 0) return false;
    for (std::size_t i = slot(k);; i = (i + 1) & mask_) {
      if (slots_[i] == k) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(uint64_t k) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = slot(k);
    for (; slots_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i] == k) return;
    }
    slots_[i] = k;
    ++size_;
  }
  void erase(uint64_t k) noexcept {
    if (size_ == 0) return;
    std::size_t i = slot(k);
    for (; slots_[i] != k; i = (i + 1) & mask_) {
      if (slots_[i] == 0) return;
    }
    // Moves back each later key of the run that may sit in the freed slot.
    for (std::size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
      std::size_t home = slot(slots_[j]);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = 0;
    --size_;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t slot(uint64_t k) const noexcept {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    std::size_t cap = old.empty() ? 64 : old.size() * 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64;
    for (std::size_t c = cap; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (uint64_t k : old) {
      if (k != 0) insert(k);
    }
  }
  std::vector<uint64_t> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace internal

// EnsureStream creates the stream if it does not exist yet (a stream of that
// name is left as it is). Errors wrap ErrBadSubject or ErrClient.
inline Error EnsureStream(const Connection& conn, const StreamConfig& cfg) {
  for (const std::string& s : cfg.subjects) {
    if (Error e = CheckSubscribeSubject(s)) return kit::Errorf("nats stream %s: %w", cfg.name, e);
  }
  if (!conn) return kit::Errorf("nats stream %s: %w", cfg.name, ErrClosed);
  const std::string what = "nats stream " + cfg.name;
  internal::JsContext js;
  if (Error e = js.open(conn, what)) return e;
  std::vector<const char*> subjects;
  for (const std::string& s : cfg.subjects) subjects.push_back(s.c_str());
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg.name.c_str();
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  sc.Storage = js_FileStorage;
  sc.Duplicates = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.duplicateWindow).count());
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js.js, &sc, nullptr, &code);
  if (si) jsStreamInfo_Destroy(si);
  if (s == NATS_OK || code == JSStreamNameExistErr) return {};
  return internal::JsError(what + ": add", s, code);
}

// DurableExportOptions: the acknowledgement window and what to do with
// problems.
struct DurableExportOptions {
  ErrorHook onError;
  // Messages waiting for their acknowledgement at most.
  std::size_t window = 1024;
  // A message not acknowledged in this time is sent again.
  std::chrono::milliseconds ackTimeout{2000};
  // How long finishing waits for the last acknowledgements.
  std::chrono::milliseconds finishTimeout{30000};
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

  // Sends one message; waits while the window is full. One caller at a time.
  void send(std::string& bytes) {
    if (bytes.size() > maxPayload_) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      report(kit::Errorf("nats durable export to %s: %zu bytes, the server takes %zu: %w", subject_,
                         bytes.size(), maxPayload_, ErrOversized),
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
      pending_.emplace(seq, Entry{std::move(bytes), std::chrono::steady_clock::now(), 0});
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
    std::chrono::steady_clock::time_point sentAt;
    int sends;
  };

  // Sends entry `seq` (again); a refusal leaves it due for the next pass.
  void transmit(uint64_t seq) {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(seq);
      if (it == pending_.end()) return;  // acknowledged meanwhile
      it->second.sentAt = std::chrono::steady_clock::now();
      if (it->second.sends++ > 0) resent_.fetch_add(1, std::memory_order_relaxed);
      bytes = it->second.bytes;
    }
    const std::string reply = prefix_ + std::to_string(seq);
    const std::string id = idPrefix_ + std::to_string(seq);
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
    std::string_view subj = natsMsg_GetSubject(msg);
    uint64_t seq = 0;
    if (subj.size() > self->prefix_.size()) {
      seq = std::strtoull(std::string(subj.substr(self->prefix_.size())).c_str(), nullptr, 10);
    }
    const char* data = natsMsg_GetData(msg);
    std::string_view body(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    // A stored message (or a recognised duplicate) is acknowledged with its
    // stream sequence; an error or "no responders" leaves it to be resent.
    bool ok = !natsMsg_IsNoResponders(msg) && body.find("\"error\"") == std::string_view::npos &&
              body.find("\"seq\"") != std::string_view::npos;
    natsMsg_Destroy(msg);
    if (!ok || seq == 0) return;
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

template <class T>
struct DurableExportLink {
  DurableExportLink(std::shared_ptr<DurableExporter> e, Codec<T> c)
      : ex(std::move(e)), codec(std::move(c)) {}
  DurableExportLink(const DurableExportLink&) = delete;
  DurableExportLink& operator=(const DurableExportLink&) = delete;
  ~DurableExportLink() { ex->topicGone(); }
  bool deliver(const T& msg) {
    buf.clear();
    if (Error e = codec.encode(msg, buf)) {
      ex->encodeFailed(e, buf.size());
      return true;
    }
    ex->send(buf);
    return true;
  }
  std::shared_ptr<DurableExporter> ex;
  Codec<T> codec;
  std::string buf;
};

}  // namespace internal

// DurableExport: a handle on a running durable export. Copies share it.
class DurableExport {
 public:
  DurableExport() = default;
  explicit operator bool() const noexcept { return ex_ != nullptr; }
  // Closed once the export has finished.
  const kit::Channel<kit::Empty>& Done() const noexcept { return ex_->done(); }
  // Blocks until the export has finished; none once every message is stored.
  Error Wait() const {
    (void)ex_->done().Recv();
    return ex_->result();
  }
  DurableExportStats Stats() const { return ex_->stats(); }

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
std::pair<DurableExport, Error> DurableExportTopic(const Connection& conn, Topic& topic,
                                                   std::string subject, Codec<T> codec,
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
  auto link = std::make_shared<internal::DurableExportLink<T>>(ex, std::move(codec));
  Subscriber<T> sub = [link](T msg) { return link->deliver(msg); };
  link.reset();
  if (Error e = topic.Subscribe(std::move(sub))) {
    return {DurableExport(), kit::Errorf("nats durable export to %s: %w", ex->subject(), e)};
  }
  return {DurableExport(std::move(ex)), Error()};
}

// NewDurableExport exports an AsyncTopic; it finishes once the topic has
// drained.
template <class T>
std::pair<DurableExport, Error> NewDurableExport(const Connection& conn, AsyncTopic<T>& topic,
                                                 std::string subject, Codec<T> codec,
                                                 DurableExportOptions opts = {}) {
  return DurableExportTopic<T>(conn, topic, std::move(subject), std::move(codec), std::move(opts));
}

// NewDurableExport exports a SyncTopic; it finishes when the topic is
// destroyed. Publish on the topic waits while the window is full.
template <class T>
std::pair<DurableExport, Error> NewDurableExport(const Connection& conn, SyncTopic<T>& topic,
                                                 std::string subject, Codec<T> codec,
                                                 DurableExportOptions opts = {}) {
  return DurableExportTopic<T>(conn, topic, std::move(subject), std::move(codec), std::move(opts));
}

// DurableImportOptions: the consumer and the topic.
template <class T>
struct DurableImportOptions {
  // Only the stream's messages on this subject (empty: all of them). Used
  // when the consumer is created.
  std::string filterSubject;
  ErrorHook onError;
  // Options of the topic the import makes. Its onSubscribe counts the
  // user's subscribers only (the import's own acknowledging subscriber is
  // left out); its onClose runs after the last acknowledgement was sent.
  std::vector<AsyncTopicOption> topic;
  // The topic's first subscribers, registered before the first message is
  // taken from the consumer (a message delivered to no subscriber would be
  // acknowledged all the same). Subscribe later ones on Topic() as usual.
  std::vector<Subscriber<T>> subscribers;
  // Messages the server lets wait for an acknowledgement at most.
  int64_t maxAckPending = 4096;
  // After this time without an acknowledgement the server sends a message
  // again (then recognised and dropped if this import had published it).
  std::chrono::milliseconds ackWait{30000};
};

// DurableImportStats: counts since the import started.
struct DurableImportStats {
  uint64_t received = 0;     // published on the topic
  uint64_t acked = 0;        // acknowledged after delivery
  uint64_t redelivered = 0;  // sent again by the server and dropped here
  uint64_t undecodable = 0;  // reported with ErrUndecodable
};

namespace internal {

template <class T>
class DurableImporter final : public std::enable_shared_from_this<DurableImporter<T>> {
 public:
  DurableImporter(std::shared_ptr<Conn> c, std::string stream, std::string durable, Codec<T> codec,
                  DurableImportOptions<T> o)
      : conn_(std::move(c)),
        stream_(std::move(stream)),
        durable_(std::move(durable)),
        codec_(std::move(codec)),
        opts_(std::move(o)) {}
  DurableImporter(const DurableImporter&) = delete;
  DurableImporter& operator=(const DurableImporter&) = delete;
  ~DurableImporter() {
    if (sub_) natsSubscription_Destroy(sub_);
    for (auto& f : inFlight_) natsMsg_Destroy(f.msg);
    for (natsMsg* m : toAck_) natsMsg_Destroy(m);
  }

  Error start(const Connection& conn, const kit::Context& ctx) {
    const std::string what = "nats durable import from " + stream_ + "/" + durable_;
    if (Error e = js_.open(conn, what)) return e;

    // The consumer outlives this import: made here (not by the subscribe
    // call, which would delete it on drain), reused if it exists.
    const std::string deliver = "_tavrin.deliver." + stream_ + "." + durable_;
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable_.c_str();
    cc.DeliverSubject = deliver.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.ackWait).count());
    cc.MaxAckPending = opts_.maxAckPending;
    if (!opts_.filterSubject.empty()) cc.FilterSubject = opts_.filterSubject.c_str();
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci, js_.js, stream_.c_str(), &cc, nullptr, &code);
    if (ci) jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK && code != JSConsumerNameExistErr)
      return JsError(what + ": consumer", s, code);

    // The acknowledging subscriber goes first, before any message.
    auto [topicCtx, closeTopic] = kit::WithCancel(kit::Background());
    closeTopic_ = closeTopic;
    auto ready = kit::Channel<kit::Empty>::Make(0);
    std::vector<AsyncTopicOption> topicOpts = opts_.topic;
    std::weak_ptr<DurableImporter> weak = this->shared_from_this();
    topicOpts.push_back([weak, user = makeOptions(opts_.topic)](AsyncTopicOptions* o) {
      o->onClose = [weak, user] {
        if (auto self = weak.lock()) self->ackAllDelivered();
        user.onClose();
      };
    });
    const int64_t initial = 1 + static_cast<int64_t>(opts_.subscribers.size());
    topicOpts.push_back([ready, initial, user = makeOptions(opts_.topic)](AsyncTopicOptions* o) {
      o->onSubscribe = [ready, initial, user](int64_t n) {
        if (n == initial) (void)ready.Close();
        if (n > 1) user.onSubscribe(n - 1);  // our own subscriber is not the user's business
      };
    });
    topic_ = NewAsyncTopic<T>(topicCtx, topicOpts);
    (void)topic_->Subscribe([weak](T) {
      if (auto self = weak.lock()) self->deliveryStarts();
      return true;
    });
    for (Subscriber<T>& sub : opts_.subscribers) (void)topic_->Subscribe(std::move(sub));
    opts_.subscribers.clear();
    (void)ready.Recv();

    self_ = this->shared_from_this();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_.c_str();
    so.Consumer = durable_.c_str();
    so.ManualAck = true;
    s = js_Subscribe(&sub_, js_.js,
                     opts_.filterSubject.empty() ? nullptr : opts_.filterSubject.c_str(), &onMsg,
                     this, nullptr, &so, &code);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub_, -1, -1);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub_, &onComplete, this);
    if (s != NATS_OK) {
      if (sub_) (void)natsSubscription_Unsubscribe(sub_);
      self_.reset();
      closeTopic_();
      return JsError(what + ": subscribe", s, code);
    }
    ctxWatch_ = ctx.AfterDone([weak] {
      if (auto self = weak.lock()) (void)natsSubscription_Drain(self->sub_);
    });
    return {};
  }

  const std::shared_ptr<AsyncTopic<T>>& topic() const noexcept { return topic_; }
  const kit::Channel<kit::Empty>& completed() const noexcept { return completed_; }
  DurableImportStats stats() const {
    DurableImportStats s;
    std::lock_guard lock(mu_);
    s.received = received_.load(std::memory_order_relaxed);
    s.acked = acked_;
    s.redelivered = redelivered_;
    s.undecodable = undecodable_;
    return s;
  }

 private:
  struct InFlight {
    uint64_t seq;
    natsMsg* msg;
  };

  static AsyncTopicOptions makeOptions(const std::vector<AsyncTopicOption>& opts) {
    AsyncTopicOptions o;
    for (const AsyncTopicOption& opt : opts) opt(&o);
    return o;
  }

  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<DurableImporter*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    uint64_t seq = reply ? StreamSeqOfReply(reply) : 0;
    if (seq == 0) {  // another form of reply subject: the client's parser
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) {  // not from the consumer
        natsMsg_Destroy(msg);
        return;
      }
      seq = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
    // Decoded before the lock is taken, so that the lock is taken once per
    // message: the check for a redelivery and the record of the message in
    // flight are one step. A redelivery (rare) is decoded for nothing.
    const char* data = natsMsg_GetData(msg);
    std::string_view bytes(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    T value{};
    Error e = self->codec_.decode(bytes, value);
    {
      std::lock_guard lock(self->mu_);
      if (self->takeRedelivery(seq, msg)) return;
      if (e) {
        ++self->undecodable_;
      } else {
        self->inFlight_.push_back({seq, msg});
        self->inFlightSeqs_.insert(seq);
        ++self->published_;
      }
    }
    if (e) {
      if (self->opts_.onError) {
        self->opts_.onError(kit::Errorf("nats durable import from %s: %s (%s): %w", self->stream_,
                                        natsMsg_GetSubject(msg), e, ErrUndecodable),
                            natsMsg_GetSubject(msg), bytes.size());
      }
      (void)natsMsg_Term(msg, nullptr);
      natsMsg_Destroy(msg);
      return;
    }
    if (self->topic_->Publish(std::move(value))) {  // refused: the next process gets it
      std::lock_guard lock(self->mu_);
      self->inFlight_.pop_back();
      self->inFlightSeqs_.erase(seq);
      --self->published_;
      natsMsg_Destroy(msg);
      return;
    }
    // Written by the subscription's thread only: a plain load and store.
    self->received_.store(self->received_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  }

  // Under mu_: takes a delivery of a message already finished (acks it
  // again) or already on the topic (keeps it to ack later instead of the
  // older delivery), and destroys the spare delivery; false for a new
  // message.
  bool takeRedelivery(uint64_t seq, natsMsg* msg) {
    if (done_.contains(seq)) {  // finished, but its ack was lost
      ++redelivered_;
      (void)natsMsg_Ack(msg, nullptr);
      natsMsg_Destroy(msg);
      return true;
    }
    if (inFlightSeqs_.contains(seq)) {  // on the topic already: ack this delivery later
      ++redelivered_;
      for (auto& f : inFlight_) {
        if (f.seq == seq) std::swap(f.msg, msg);
      }
      natsMsg_Destroy(msg);
      return true;
    }
    return false;
  }

  // On the delivery task, first for each message: every message published
  // before this one has been delivered to every subscriber.
  void deliveryStarts() {
    {
      std::lock_guard lock(mu_);
      takeDelivered(delivering_++);
    }
    sendAcks();
  }

  // On the delivery task, in onClose: everything published is delivered.
  void ackAllDelivered() {
    {
      std::lock_guard lock(mu_);
      takeDelivered(published_);
    }
    sendAcks();
    (void)natsConnection_FlushTimeout(conn_->nc(), 5000);  // the acks reach the server
  }

  // Under mu_, on the delivery task: takes the published messages numbered
  // below `n` out of those in flight into toAck_ and records them as
  // finished, so that a redelivery of one from now on is acknowledged again
  // and dropped.
  void takeDelivered(uint64_t n) {
    while (ackedUpTo_ < n && !inFlight_.empty()) {
      InFlight f = inFlight_.front();
      inFlight_.pop_front();
      inFlightSeqs_.erase(f.seq);
      toAck_.push_back(f.msg);
      ++ackedUpTo_;
      ++acked_;
      remember(f.seq);
    }
  }

  // On the delivery task, without mu_: acknowledges what takeDelivered
  // took. Sending takes the connection's lock, which the subscription's
  // thread must not wait for behind mu_.
  void sendAcks() {
    for (natsMsg* m : toAck_) {
      (void)natsMsg_Ack(m, nullptr);
      natsMsg_Destroy(m);
    }
    toAck_.clear();
  }

  // Under mu_: keeps the latest acknowledged sequences, enough to cover
  // every acknowledgement the server might not have received.
  void remember(uint64_t seq) {
    done_.insert(seq);
    doneOrder_.push_back(seq);
    std::size_t keep = static_cast<std::size_t>(2 * std::max<int64_t>(opts_.maxAckPending, 1));
    while (doneOrder_.size() > keep) {
      done_.erase(doneOrder_.front());
      doneOrder_.pop_front();
    }
  }

  static void onComplete(void* closure) {
    auto* self = static_cast<DurableImporter*>(closure);
    self->closeTopic_();
    (void)self->completed_.Close();
    kit::Go([last = std::move(self->self_)] {});
  }

  const std::shared_ptr<Conn> conn_;
  const std::string stream_;
  const std::string durable_;
  Codec<T> codec_;
  DurableImportOptions<T> opts_;
  JsContext js_;
  std::shared_ptr<AsyncTopic<T>> topic_;
  kit::CancelFunc closeTopic_ = kit::WithCancel(kit::Background()).second;
  natsSubscription* sub_ = nullptr;
  std::shared_ptr<DurableImporter> self_;
  kit::Registration ctxWatch_;
  kit::Channel<kit::Empty> completed_ = kit::Channel<kit::Empty>::Make(0);

  mutable std::mutex mu_;
  std::deque<InFlight> inFlight_;  // published, not yet acknowledged, in publish order
  SeqSet inFlightSeqs_;
  SeqSet done_;
  std::deque<uint64_t> doneOrder_;
  std::vector<natsMsg*> toAck_;  // the delivery task's only; finished, to acknowledge
  uint64_t published_ = 0;       // messages published on the topic
  uint64_t delivering_ = 0;      // messages whose delivery has started
  uint64_t ackedUpTo_ = 0;       // messages acknowledged
  uint64_t acked_ = 0, redelivered_ = 0, undecodable_ = 0;
  std::atomic<uint64_t> received_{0};  // written by the subscription's thread only
};

}  // namespace internal

// DurableImport: a handle on a running durable import. Copies share it.
template <class T>
class DurableImport {
 public:
  DurableImport() = default;
  explicit operator bool() const noexcept { return im_ != nullptr; }
  const std::shared_ptr<AsyncTopic<T>>& Topic() const noexcept { return im_->topic(); }
  const kit::Channel<kit::Empty>& Ended() const noexcept { return im_->completed(); }
  DurableImportStats Stats() const { return im_->stats(); }

 private:
  template <class U>
  friend std::pair<DurableImport<U>, Error> NewDurableImport(const Connection&, kit::Context,
                                                             std::string, std::string, Codec<U>,
                                                             DurableImportOptions<U>);
  explicit DurableImport(std::shared_ptr<internal::DurableImporter<T>> i) : im_(std::move(i)) {}
  std::shared_ptr<internal::DurableImporter<T>> im_;
};

// NewDurableImport consumes `stream` through the durable consumer `durable`
// (made if missing) into a new topic until `ctx` ends; then the
// subscription drains, the topic closes, the last acknowledgements are sent
// and onClose runs.
template <class T>
std::pair<DurableImport<T>, Error> NewDurableImport(const Connection& conn, kit::Context ctx,
                                                    std::string stream, std::string durable,
                                                    Codec<T> codec,
                                                    DurableImportOptions<T> opts = {}) {
  auto bad = [](const std::string& name) {
    return name.empty() || name.find_first_of(".*> \t\r\n") != std::string::npos;
  };
  if (bad(stream) || bad(durable)) {
    return {DurableImport<T>(),
            kit::Errorf("nats durable import: stream \"%s\", consumer \"%s\": %w", stream, durable,
                        ErrBadSubject)};
  }
  if (!opts.filterSubject.empty()) {
    if (Error e = CheckSubscribeSubject(opts.filterSubject)) {
      return {DurableImport<T>(), kit::Errorf("nats durable import: %w", e)};
    }
  }
  if (!conn || conn.State()->closed()) {
    return {DurableImport<T>(), kit::Errorf("nats durable import from %s: %w", stream, ErrClosed)};
  }
  auto im = std::make_shared<internal::DurableImporter<T>>(
      conn.State(), std::move(stream), std::move(durable), std::move(codec), std::move(opts));
  if (Error e = im->start(conn, ctx)) return {DurableImport<T>(), e};
  return {DurableImport<T>(std::move(im)), Error()};
}

}  // namespace tavrin::nats
