// Durable import: a local AsyncTopic fed by a durable JetStream consumer,
// each message acknowledged once every subscriber has it. Part of the
// optional tavrin::nats component.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/nats/stream.hpp"

namespace tavrin::nats {

namespace internal {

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
