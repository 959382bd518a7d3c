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
#include <exception>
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
#include "tavrin/kit/timer.hpp"
#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/nats/import.hpp"
#include "tavrin/nats/stream.hpp"

namespace tavrin::nats {

namespace internal {

// What the reply subject of a message a consumer pushed tells:
// "$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer
// seq>.<time>.<pending>". All zero for a reply subject of any other form
// (the caller then asks the client, which knows every form): a number that
// is empty, not decimal or past 64 bits, a token too many or too few.
// Reads the untrusted subject without allocating and never past its end.
struct AckReply {
  uint64_t stream = 0;     // the message's stream sequence
  uint64_t consumer = 0;   // the consumer's delivery sequence
  uint64_t delivered = 0;  // how many times the consumer has sent it
};

inline AckReply ParseAckReply(std::string_view reply) noexcept {
  constexpr std::string_view kPrefix = "$JS.ACK.";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view tokens[7];
  std::size_t n = 0, start = kPrefix.size();
  for (;;) {
    std::size_t dot = reply.find('.', start);
    if (n == 7) return {};  // more tokens than this form has
    tokens[n++] = reply.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 7 || tokens[0].empty() || tokens[1].empty()) return {};
  uint64_t numbers[5] = {};
  for (std::size_t i = 2; i < 7; ++i) {
    if (tokens[i].empty()) return {};
    uint64_t v = 0;
    for (char c : tokens[i]) {
      if (c < '0' || c > '9') return {};
      uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
      if (next / 10 != v) return {};  // overflow: not a number of this form
      v = next;
    }
    numbers[i - 2] = v;
  }
  if (numbers[1] == 0) return {};  // stream sequences start at 1
  return {numbers[1], numbers[2], numbers[0]};
}

// The stream sequence alone; 0 where ParseAckReply knows no form.
inline uint64_t StreamSeqOfReply(std::string_view reply) noexcept {
  return ParseAckReply(reply).stream;
}

// A set of 64-bit sequences held as sorted, disjoint runs [first, last]:
// a stream read in order is one run however long, and adding next to a
// run extends it without allocating. Lookups take a binary search over
// the runs.
class SeqRuns {
 public:
  bool contains(uint64_t k) const noexcept {
    auto it = after(k);
    return it != runs_.begin() && std::prev(it)->last >= k;
  }
  // Adds every sequence from `first` to `last`.
  void insert(uint64_t first, uint64_t last) {
    if (first > last) return;
    if (!runs_.empty() && runs_.back().last < first) {  // the common case: past the end
      if (runs_.back().last + 1 == first) {
        runs_.back().last = last;
      } else {
        runs_.push_back({first, last});
      }
      return;
    }
    // Merge with every run that overlaps or touches [first, last].
    auto lo = after(first);
    if (lo != runs_.begin() && (first == 0 || std::prev(lo)->last >= first - 1)) --lo;
    auto hi = lo;
    while (hi != runs_.end() && (last == UINT64_MAX || hi->first <= last + 1)) {
      first = std::min(first, hi->first);
      last = std::max(last, hi->last);
      ++hi;
    }
    if (lo == hi) {
      runs_.insert(lo, {first, last});
    } else {
      *lo = {first, last};
      runs_.erase(lo + 1, hi);
    }
  }
  void insert(uint64_t k) { insert(k, k); }
  std::size_t runs() const noexcept { return runs_.size(); }

 private:
  struct Run {
    uint64_t first, last;
  };
  // The first run that starts after `k`.
  std::vector<Run>::const_iterator after(uint64_t k) const noexcept {
    return std::upper_bound(runs_.begin(), runs_.end(), k,
                            [](uint64_t v, const Run& r) { return v < r.first; });
  }
  std::vector<Run>::iterator after(uint64_t k) noexcept {
    return std::upper_bound(runs_.begin(), runs_.end(), k,
                            [](uint64_t v, const Run& r) { return v < r.first; });
  }
  std::vector<Run> runs_;
};

// SeqSet: the sequences in flight, a few thousand at most, looked up and
// removed one by one: one array (open addressing, linear probing, deletion
// by shifting back), no allocation per key, its capacity kept once grown.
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
  // An empty option or hook does nothing.
  std::vector<AsyncTopicOption> topic;
  // The topic's first subscribers, registered before the first message is
  // taken from the consumer (a message delivered to no subscriber would be
  // acknowledged all the same). Subscribe later ones on Topic() as usual.
  std::vector<Subscriber<T>> subscribers;
  // False by default: the consumer is read from NewDurableImport on. True:
  // from DurableImport::Start() on, so that subscribers added to Topic()
  // before it get every message; until then nothing is taken.
  bool startLater = false;
  // Messages the server lets wait for an acknowledgement at most.
  int64_t maxAckPending = 4096;
  // After this time without an acknowledgement the server sends a message
  // again (then recognised and dropped if this import had published it).
  std::chrono::milliseconds ackWait{30000};
  // How long ending the import waits for the server to confirm the end of
  // the subscription, and then for the last acknowledgements to reach it.
  std::chrono::milliseconds drainTimeout{2000};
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
class DurableImporter final : public LinkObserver,
                              public std::enable_shared_from_this<DurableImporter<T>> {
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
    // call, which would delete it on drain), reused if it exists. It is a
    // pull consumer (see ask()). A consumer made for push delivery by an
    // earlier version is still read by push, keeping its state.
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable_.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.ackWait).count());
    cc.MaxAckPending = opts_.maxAckPending;
    if (!opts_.filterSubject.empty()) cc.FilterSubject = opts_.filterSubject.c_str();
    jsConsumerInfo* ci = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    sizeRequests(cc);  // then from what the server says of the consumer
    natsStatus s = js_AddConsumer(&ci, js_.js, stream_.c_str(), &cc, nullptr, &code);
    if (ci) {
      if (ci->Config) sizeRequests(*ci->Config);
      jsConsumerInfo_Destroy(ci);
    }
    if (s != NATS_OK) {
      // Refused when a consumer of that name exists with another
      // configuration (made for push delivery, another ack wait...): that
      // one is used as it is.
      ci = nullptr;
      jsErrCode infoCode = static_cast<jsErrCode>(0);
      if (js_GetConsumerInfo(&ci, js_.js, stream_.c_str(), durable_.c_str(), nullptr, &infoCode) !=
          NATS_OK) {
        return JsError(what + ": consumer", s, code);
      }
      push_ = ci->Config && ci->Config->DeliverSubject && *ci->Config->DeliverSubject;
      if (ci->Config) sizeRequests(*ci->Config);
      jsConsumerInfo_Destroy(ci);
    }

    // The acknowledging subscriber goes first, before any message.
    auto [topicCtx, closeTopic] = kit::WithCancel(kit::Background());
    closeTopic_ = closeTopic;
    auto ready = kit::Channel<kit::Empty>::Make(0);
    std::vector<AsyncTopicOption> topicOpts = opts_.topic;
    std::weak_ptr<DurableImporter> weak = this->shared_from_this();
    topicOpts.push_back([weak, user = TopicOptionsOf(opts_.topic)](AsyncTopicOptions* o) {
      o->onClose = [weak, user] {
        // When a subscriber or onSubscribe ended the delivery loop, the topic
        // calls onClose from its handler, as the exception leaves: the
        // message then in delivery did not reach every subscriber, and
        // those behind it were dropped.
        bool failed = std::current_exception() != nullptr || std::uncaught_exceptions() > 0;
        if (auto self = weak.lock()) self->topicClosed(failed);
        if (user.onClose) user.onClose();
      };
    });
    const int64_t initial = 1 + static_cast<int64_t>(opts_.subscribers.size());
    topicOpts.push_back([ready, initial, user = TopicOptionsOf(opts_.topic)](AsyncTopicOptions* o) {
      o->onSubscribe = [ready, initial, user](int64_t n) {
        if (n == initial) (void)ready.Close();
        if (n > 1 && user.onSubscribe)
          user.onSubscribe(n - 1);  // our own subscriber is not the user's business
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

    ctx_ = ctx;
    if (!opts_.startLater) {
      if (Error e = begin()) return e;
    }
    ctxWatch_ = ctx.AfterDone([weak] {
      if (auto self = weak.lock()) self->contextEnded();
    });
    return {};
  }

  // DurableImport::Start: reads the consumer from now on, once; none if it
  // is read (now or before), else why not.
  Error begin() {
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::kEnded) {
        return kit::Errorf("nats durable import from %s/%s: start: %w", stream_, durable_,
                           ctx_.Err() ? ctx_.Err() : ErrTopicClosed);
      }
      if (phase_ != Phase::kWaiting) return {};
      phase_ = Phase::kStarting;
    }
    Error e = subscribe();
    bool drainNow = false;
    {
      std::lock_guard lock(mu_);
      phase_ = e ? Phase::kEnded : Phase::kRunning;
      drainNow = !e && (ending_ || stopped_);
    }
    if (drainNow) drain();  // ended during the subscribe, or the topic failed before
    return e;
  }

  // The subscription to the consumer; on an error the import has ended.
  Error subscribe() {
    const std::string what = "nats durable import from " + stream_ + "/" + durable_;
    natsStatus s = NATS_OK;
    jsErrCode code = static_cast<jsErrCode>(0);
    self_ = this->shared_from_this();
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream_.c_str();
    so.Consumer = durable_.c_str();
    so.ManualAck = true;
    natsSubscription* sub = nullptr;
    if (push_) {
      s = js_Subscribe(&sub, js_.js,
                       opts_.filterSubject.empty() ? nullptr : opts_.filterSubject.c_str(), &onMsg,
                       this, nullptr, &so, &code);
    } else {
      char* inbox = nullptr;
      s = natsInbox_Create(&inbox);
      if (s == NATS_OK) {
        inbox_ = inbox;
        natsInbox_Destroy(inbox);
        s = natsConnection_Subscribe(&sub, conn_->nc(), inbox_.c_str(), &onMsg, this);
      }
    }
    {
      std::lock_guard lock(mu_);
      sub_ = sub;
    }
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub, &onComplete, this);
    if (s != NATS_OK) {
      if (sub) (void)natsSubscription_Unsubscribe(sub);
      self_.reset();
      closeTopic_();
      (void)completed_.Close();
      return JsError(what + ": subscribe", s, code);
    }
    if (!push_) {
      conn_->addObserver(this->shared_from_this());
      ask();
    }
    return {};
  }

  // The end of the import's context: drains the subscription, or, before
  // Start, ends the import without one (the topic closes, Ended() closes).
  void contextEnded() {
    bool unstarted = false;
    {
      std::lock_guard lock(mu_);
      unstarted = phase_ == Phase::kWaiting;
      if (unstarted) {
        phase_ = Phase::kEnded;
        ending_ = true;
      }
    }
    if (!unstarted) {
      drain();  // while kStarting, begin() drains once the subscription is made
      return;
    }
    closeTopic_();
    (void)completed_.Close();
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
    AckReply meta;  // of its first delivery to this import
    natsMsg* msg;
  };

  // Ends the subscription: the server stops sending, what it had sent is
  // still taken; bounded by drainTimeout (the link may be down).
  void drain() {
    natsSubscription* sub = nullptr;
    {
      std::lock_guard lock(mu_);
      sub = sub_;
      ending_ = true;  // no request after this
      (void)retry_.Stop();
      if (phase_ == Phase::kStarting) return;  // begin() drains once it is made
    }
    // Refused only when it is draining or closed already: onComplete has
    // run, or will.
    if (sub)
      (void)natsSubscription_DrainTimeout(sub, static_cast<int64_t>(opts_.drainTimeout.count()));
  }

  static void onMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<DurableImporter*>(closure);
    // Asks for more once the lock below is released, whichever way this
    // returns (declared first: destroyed last).
    struct AskAfter {
      DurableImporter* self;
      bool more = false;
      ~AskAfter() {
        if (more) self->ask();
      }
    } after{self};
    const char* reply = natsMsg_GetReply(msg);
    AckReply meta = reply ? ParseAckReply(reply) : AckReply{};
    if (meta.stream == 0) {  // another form of reply subject: the client's parser
      jsMsgMetaData* m = nullptr;
      if (natsMsg_GetMetaData(&m, msg) != NATS_OK || m->Sequence.Stream == 0) {
        if (m) jsMsgMetaData_Destroy(m);  // not from the consumer
        if (!self->push_) after.more = self->requestEnded(msg);
        natsMsg_Destroy(msg);
        return;
      }
      meta = {m->Sequence.Stream, m->Sequence.Consumer, m->NumDelivered};
      jsMsgMetaData_Destroy(m);
    }
    const uint64_t seq = meta.stream;
    // Decoded before the lock is taken, so that the lock is taken once per
    // message: the check for a redelivery and the record of the message in
    // flight are one step. A redelivery (rare) is decoded for nothing.
    const char* data = natsMsg_GetData(msg);
    std::string_view bytes(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    T value{};
    Error e = self->codec_.decode(bytes, value);
    {
      std::unique_lock lock(self->mu_);
      if (!self->push_) after.more = self->tookOne();
      if (self->takeRedelivery(seq, msg)) return;
      if (self->stopped_) {  // the topic has failed: the server sends it again, to the next import
        lock.unlock();
        self->answer(msg, "-NAK");
        natsMsg_Destroy(msg);
        return;
      }
      if (e) {
        ++self->undecodable_;
        self->finished_.insert(seq);  // terminated below: never to be taken again
      } else {
        self->inFlight_.push_back({meta, msg});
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
      self->answer(msg, "+TERM");
      natsMsg_Destroy(msg);
      return;
    }
    if (self->topic_->Publish(std::move(value))) {
      // Refused: the topic has closed. Handed back to the server for the
      // next import, unless topicClosed has done so already.
      natsMsg* back = nullptr;
      {
        std::lock_guard lock(self->mu_);
        if (!self->inFlight_.empty() && self->inFlight_.back().meta.stream == seq) {
          back = self->inFlight_.back().msg;
          self->inFlight_.pop_back();
          self->inFlightSeqs_.erase(seq);
          --self->published_;
        }
      }
      if (back) {
        self->answer(back, "-NAK");
        natsMsg_Destroy(back);
      }
      return;
    }
    // Written by the subscription's thread only: a plain load and store.
    self->received_.store(self->received_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  }

  // Pull delivery. The import keeps requests for a batch of messages
  // outstanding at the consumer (each a message to the consumer's "next"
  // subject, answered on this import's inbox) and asks again once fewer
  // than half a batch is still asked for: messages arrive one by one as the
  // server has them, the server keeps at most maxAckPending unacknowledged,
  // and each request is routed to the consumer's leader of the moment, so
  // a failover costs at most the requests the old leader held (forgotten
  // when the link comes back, or when they expire). A push consumer, by
  // contrast, delivers only while its leader sees the delivery subject's
  // interest, which a new leader can miss for good after a failover.
  struct Request {
    kit::Clock::time_point expires;
    int64_t left;  // messages the server may still send for it
  };

  // The batch and the expiry of a request, within what the consumer (maybe
  // made earlier, with other limits) accepts: the server refuses a larger
  // one (a "409"), and would refuse every request again.
  void sizeRequests(const jsConsumerConfig& c) {
    batch_ = kBatch;
    for (int64_t limit : {c.MaxAckPending, c.MaxRequestBatch}) {
      if (limit > 0) batch_ = std::min(batch_, limit);
    }
    int64_t expires = std::chrono::duration_cast<std::chrono::nanoseconds>(kExpiry).count();
    if (c.MaxRequestExpires > 0) expires = std::min(expires, c.MaxRequestExpires);
    expiry_ = std::chrono::duration_cast<kit::Clock::duration>(std::chrono::nanoseconds(expires));
    request_ =
        "{\"batch\":" + std::to_string(batch_) + ",\"expires\":" + std::to_string(expires) + "}";
  }

  // Under mu_: forgets the requests past their expiry; whether to ask.
  bool shouldAsk(kit::Clock::time_point now) {
    while (!requests_.empty() && requests_.front().expires <= now) {
      asked_ -= requests_.front().left;
      requests_.pop_front();
    }
    return !ending_ && !stopped_ && !asking_ && asked_ <= batch_ / 2;
  }

  // Under mu_, for each message of the consumer: it answers the oldest
  // request (the server serves them in order).
  bool tookOne() {
    const auto now = kit::Clock::now();
    retryPause_ = kRetryMin;
    if (!requests_.empty() && requests_.front().expires > now) {
      --asked_;
      if (--requests_.front().left == 0) requests_.pop_front();
    }
    return shouldAsk(now);
  }

  // A status the server sends on the inbox: "408" (a request expired) and
  // "409" (it ended early: a leader change, the consumer deleted, a limit
  // of the consumer's) end the oldest request; others ("404", "100") are
  // not answers to ours. After a "408" the import asks again at once, after
  // a "409" only after a pause that doubles until a message comes, so that
  // a refusal repeated for every request is not a storm of requests.
  bool requestEnded(natsMsg* msg) {
    const char* status = nullptr;
    if (natsMsgHeader_Get(msg, "Status", &status) != NATS_OK || status == nullptr) return false;
    const std::string_view code(status);
    if (code != "408" && code != "409") return false;
    std::lock_guard lock(mu_);
    if (!requests_.empty()) {
      asked_ -= requests_.front().left;
      requests_.pop_front();
    }
    if (code == "408") return shouldAsk(kit::Clock::now());
    backOff();
    return false;
  }

  // Under mu_: ask() again after the pause, which doubles up to kRetryMax.
  void backOff() {
    armRetry(retryPause_);
    retryPause_ = std::min(retryPause_ * 2, kRetryMax);
  }

  // Sends a request when fewer than half a batch is asked for; one caller
  // sends at a time. While the link is down the request cannot go out: a
  // timer tries again (backOff). A timer also fires at the oldest request's
  // expiry, should the server's "408" for it be lost.
  void ask() {
    std::unique_lock lock(mu_);
    while (shouldAsk(kit::Clock::now())) {
      asking_ = true;
      lock.unlock();
      const natsStatus s =
          natsConnection_PublishRequest(conn_->nc(), next_.c_str(), inbox_.c_str(), request_.data(),
                                        static_cast<int>(request_.size()));
      lock.lock();
      asking_ = false;
      if (s != NATS_OK) {
        backOff();
        return;
      }
      requests_.push_back({kit::Clock::now() + expiry_, batch_});
      asked_ += batch_;
    }
    if (!requests_.empty()) armRetry(requests_.front().expires - kit::Clock::now());
  }

  // Under mu_: the timer that calls ask() after `d` (one at a time).
  void armRetry(kit::Clock::duration d) {
    if (ending_) return;
    (void)retry_.Stop();
    std::weak_ptr<DurableImporter> weak = this->shared_from_this();
    retry_ =
        kit::AfterFunc(std::max<kit::Clock::duration>(d, kit::Clock::duration::zero()), [weak] {
          if (auto self = weak.lock()) self->ask();
        });
  }

  // The requests the server held died with the link (or with the node the
  // client was on): ask again at once.
  void linkUp() override {
    {
      std::lock_guard lock(mu_);
      requests_.clear();
      asked_ = 0;
      retryPause_ = kRetryMin;
    }
    ask();
  }
  void linkDown() override {}
  void linkClosed() override {}

  // Acknowledges (+ACK), hands back (-NAK) or terminates (+TERM) a message
  // of the consumer: a publish to its reply subject, which is all the
  // client's own natsMsg_Ack does, and works for a message that came on a
  // plain subscription (a pull request's inbox) as well.
  void answer(natsMsg* m, std::string_view what) {
    if (const char* reply = natsMsg_GetReply(m)) {
      (void)natsConnection_Publish(conn_->nc(), reply, what.data(), static_cast<int>(what.size()));
    }
  }

  // Under mu_: takes a delivery of a message already finished (acks it
  // again) or already on the topic (keeps it to ack later instead of the
  // older delivery), and destroys the spare delivery; false for a new
  // message.
  bool takeRedelivery(uint64_t seq, natsMsg* msg) {
    if (finished_.contains(seq)) {  // finished, but its ack was lost
      ++redelivered_;
      answer(msg, "+ACK");
      natsMsg_Destroy(msg);
      return true;
    }
    if (inFlightSeqs_.contains(seq)) {  // on the topic already: ack this delivery later
      ++redelivered_;
      for (auto& f : inFlight_) {
        if (f.meta.stream == seq) std::swap(f.msg, msg);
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

  // On the delivery task, in onClose. After a normal close everything
  // published has been delivered. After a failure only the messages before
  // the one in delivery are known to have reached every subscriber: the
  // rest is handed back to the server (a negative acknowledgement, so the
  // next import gets it at once) and the subscription ends. The last
  // acknowledgements are flushed within drainTimeout, and not at all while
  // the link is down (they could not reach the server).
  void topicClosed(bool failed) {
    std::vector<natsMsg*> back;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      takeDelivered(failed ? (delivering_ > 0 ? delivering_ - 1 : 0) : published_);
      for (InFlight& f : inFlight_) back.push_back(f.msg);
      inFlight_.clear();
      inFlightSeqs_ = SeqSet();
    }
    // The subscription ends first: the server then has no one to send a
    // message handed back to but the next import.
    if (failed) drain();
    sendAcks();
    for (natsMsg* m : back) {
      answer(m, "-NAK");
      natsMsg_Destroy(m);
    }
    if (conn_->up()) {
      (void)natsConnection_FlushTimeout(conn_->nc(),
                                        std::max<int64_t>(opts_.drainTimeout.count(), 1));
    }
  }

  // Under mu_, on the delivery task: takes the published messages numbered
  // below `n` out of those in flight into toAck_ and records them as
  // finished, so that a redelivery of one from now on is acknowledged again
  // and dropped, however long after.
  void takeDelivered(uint64_t n) {
    while (ackedUpTo_ < n && !inFlight_.empty()) {
      InFlight f = inFlight_.front();
      inFlight_.pop_front();
      inFlightSeqs_.erase(f.meta.stream);
      toAck_.push_back(f.msg);
      ++ackedUpTo_;
      ++acked_;
      finish(f.meta);
    }
  }

  // Under mu_: records `m` as finished. Two first deliveries that the
  // consumer sent one right after the other (consecutive delivery
  // sequences) leave no sequence between them that it will send later
  // (those it skipped are not for this consumer), so the gap joins the run:
  // a filtered consumer on a stream of many subjects is kept in one run too.
  void finish(const AckReply& m) {
    const AckReply& p = lastFinished_;
    if (p.delivered == 1 && m.delivered == 1 && m.consumer == p.consumer + 1 &&
        m.stream > p.stream) {
      finished_.insert(p.stream, m.stream);
    } else {
      finished_.insert(m.stream);
    }
    lastFinished_ = m;
  }

  // On the delivery task, without mu_: acknowledges what takeDelivered
  // took. Sending takes the connection's lock, which the subscription's
  // thread must not wait for behind mu_.
  void sendAcks() {
    for (natsMsg* m : toAck_) {
      answer(m, "+ACK");
      natsMsg_Destroy(m);
    }
    toAck_.clear();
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
  // Messages asked for per request, and how long the server keeps one (at
  // most: see sizeRequests): an idle import sends a request every kExpiry.
  static constexpr int64_t kBatch = 256;
  static constexpr std::chrono::seconds kExpiry{5};
  static constexpr std::chrono::milliseconds kRetryMin{20}, kRetryMax{1000};
  bool push_ = false;  // the consumer was made for push delivery; set in start()
  std::string inbox_;  // pull: where the server answers
  const std::string next_ = "$JS.API.CONSUMER.MSG.NEXT." + stream_ + "." + durable_;
  int64_t batch_ = kBatch;  // sizeRequests, in start()
  kit::Clock::duration expiry_ = kExpiry;
  std::string request_;
  natsSubscription* sub_ = nullptr;  // set once under mu_, before any message
  std::shared_ptr<DurableImporter> self_;
  kit::Registration ctxWatch_;
  kit::Channel<kit::Empty> completed_ = kit::Channel<kit::Empty>::Make(0);

  mutable std::mutex mu_;
  std::deque<InFlight> inFlight_;  // published, not yet acknowledged, in publish order
  SeqSet inFlightSeqs_;
  // Every stream sequence this import has finished (acknowledged or
  // terminated): a delivery of one of them is a duplicate, however far back.
  SeqRuns finished_;
  AckReply lastFinished_;
  // The steps of the subscription: not made yet (startLater), being made,
  // made, or never to be made (ended first, or refused).
  enum class Phase { kWaiting, kStarting, kRunning, kEnded };
  Phase phase_ = Phase::kWaiting;
  kit::Context ctx_ = kit::Background();
  bool stopped_ = false;          // the topic has closed: messages go back to the server
  bool ending_ = false;           // the subscription is ending: no more requests
  std::deque<Request> requests_;  // pull: outstanding, oldest first
  int64_t asked_ = 0;             // pull: the messages they may still bring
  bool asking_ = false;           // pull: a request is being sent
  std::chrono::milliseconds retryPause_ = kRetryMin;
  kit::Timer retry_;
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
  [[nodiscard]] const std::shared_ptr<AsyncTopic<T>>& Topic() const noexcept {
    return im_->topic();
  }
  // Start reads the consumer from now on, for an import made with
  // startLater (for any other it does nothing): a subscriber whose
  // Subscribe on Topic() returned before gets every message. None once it
  // reads (again: none, and nothing more), else an error: the client's or
  // the server's refusal, or, once the import's context has ended, one
  // wrapping its Err(); the import has then ended.
  [[nodiscard]] Error Start() const { return im_->begin(); }
  [[nodiscard]] const kit::Channel<kit::Empty>& Ended() const noexcept { return im_->completed(); }
  [[nodiscard]] DurableImportStats Stats() const { return im_->stats(); }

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
[[nodiscard]] std::pair<DurableImport<T>, Error> NewDurableImport(
    const Connection& conn, kit::Context ctx, std::string stream, std::string durable,
    Codec<T> codec, DurableImportOptions<T> opts = {}) {
  for (auto [kind, name] : {std::pair{"stream", &stream}, std::pair{"consumer", &durable}}) {
    if (Error e = CheckName(kind, *name)) {
      return {DurableImport<T>(), kit::Errorf("nats durable import: %w", e)};
    }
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
