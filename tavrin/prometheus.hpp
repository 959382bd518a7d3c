// tavrin::prom: a topic's statistics as Prometheus metrics. An optional
// component (CMake: find_package(tavrin COMPONENTS prometheus), target
// tavrin::prometheus), built when prometheus-cpp is found; the core library
// does not depend on it.
//
//   auto metrics = tavrin::prom::TopicMetrics::Make();
//   prometheus::Exposer exposer("127.0.0.1:9464");
//   exposer.RegisterCollectable(metrics);  // beside the service's own Registry
//   auto [reg, err] = metrics->Register("orders", topic);
//   // every scrape of /metrics now reads topic->Stats(); `reg` ends it
//
// TopicMetrics is a prometheus::Collectable holding the topics registered on
// it, each under a `topic` label value the caller chooses. Its Collect, run
// by the exposer at each scrape, takes one Stats() snapshot per topic
// (tavrin/stats.hpp) and turns it into these families:
//
//   tavrin_messages_published_total            counter  accepted messages
//   tavrin_messages_delivered_total            counter  handed to every subscriber present:
//                                                       called, or queued in its lane
//   tavrin_messages_dropped_total{reason}      counter  accepted, reached nobody:
//                                                       reason="task_ended" | "overflow" |
//                                                       "close_timeout" | "lane_ended"
//                                                       (a lane's drops are its own series)
//   tavrin_messages_refused_total{reason}      counter  Publish refused, never accepted:
//                                                       reason="full" | "closed"
//   tavrin_failures_total                      counter  exceptions of subscribers and hooks
//   tavrin_pending_messages                    gauge    accepted, not yet delivered
//   tavrin_subscribers                         gauge    subscribers the topic holds
//   tavrin_topic_closed                        gauge    1 once the topic refuses calls
//   tavrin_topic_drained                       gauge    1 once its counts are final
//
// and, per lane (tavrin/lane.hpp), labelled also subscription="<its id>":
//
//   tavrin_lane_pending_messages               gauge    queued, or in the call running
//   tavrin_lane_high_water_messages            gauge    the most it ever held
//   tavrin_lane_capacity_messages              gauge    its bound
//   tavrin_lane_messages_accepted_total        counter  offered to it
//   tavrin_lane_messages_delivered_total       counter  calls of its subscriber made
//   tavrin_lane_messages_dropped_total{reason} counter  reason="overflow" | "close_timeout" |
//                                                       "lane_ended"
//   tavrin_lane_ended                          gauge    1 once its subscription ended
//
// every series labelled topic="<the label>". A family with no series (no
// topic registered) is left out. The series add up as the snapshot does:
// published == delivered + dropped (all reasons) + pending for a topic, and
// accepted == delivered + dropped + pending for each lane.
//
// Nothing is added to the publish path: a topic counts what it always
// counts, and only a scrape reads it. There is for that reason no
// delivery-latency histogram: it would cost every Publish a clock read and
// every delivery another, to serve a scrape every few seconds.
//
// Why a Collectable and not metrics in a prometheus::Registry: a Registry
// holds counters and gauges whose values are pushed into it, and has no hook
// at scrape time; reading the snapshot only when scraped needs a Collectable
// of its own. An Exposer serves any number of them on one path, so the
// service's Registry and a TopicMetrics are registered side by side.
//
// Bad input, reported at the call as an error (Register returns a pair, as
// tavrin's other fallible calls do), with nothing registered:
//  - an empty label (Prometheus treats `topic=""` as no label at all) and a
//    label that is not well-formed UTF-8 (the server refuses the whole scrape
//    over one such value): ErrInvalidLabel. Any other text is a valid label
//    value, quotes, backslashes and newlines included; the exposition format
//    escapes them.
//  - a label already registered on this TopicMetrics (two series with the
//    same labels would make the server refuse the scrape), and a topic
//    already registered under another label (a sum over topics would count
//    it twice): ErrAlreadyRegistered.
//  - a null shared_ptr: ErrNoTopic.
//  - a unique_ptr does not compile (see the lifetimes below).
//
// Lifetimes:
//  - A topic passed as a shared_ptr (every AsyncTopic; a SyncTopic held in
//    one) is held weakly: the registration does not keep it alive. Once it
//    is gone its series leave the next scrape (Prometheus marks them stale)
//    and its label and place are free for a new Register; its Registration
//    then has nothing left to remove. A topic that is closed or drained but
//    still alive goes on being exported, with its final counts.
//  - A topic passed by reference (a SyncTopic owned by its unique_ptr, as
//    NewSyncTopic returns it) is borrowed: its Registration must be reset or
//    destroyed before the topic is. Declared after the topic, in the same
//    scope or class, it is destroyed first. Once Reset returns no scrape
//    reads the topic again (a scrape that is reading it finishes first), so
//    the rule is exact. To get the weak hold instead, keep the topic in a
//    shared_ptr: std::shared_ptr<SyncTopic<T>> t = NewSyncTopic<T>();
//  - A Registration that outlives its TopicMetrics does nothing when reset.
//
// Thread-safe: Register, Reset and Collect may run on any threads at once.
// Collect holds the TopicMetrics' lock while it takes the snapshots, so a
// Register or Reset waits for a scrape in progress (a few Stats() calls).
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/kit/error.hpp"
#include "tavrin/stats.hpp"

namespace tavrin::prom {

using kit::Error;

// ErrInvalidLabel: the topic label is empty or not well-formed UTF-8.
inline const Error& ErrInvalidLabel = *new Error(kit::New("invalid topic label"));

// ErrAlreadyRegistered: the label, or the topic, is already registered on
// this TopicMetrics.
inline const Error& ErrAlreadyRegistered = *new Error(kit::New("already registered"));

// ErrNoTopic: Register was given a null pointer.
inline const Error& ErrNoTopic = *new Error(kit::New("no topic"));

// StatsSource: what TopicMetrics reads, SyncTopic and AsyncTopic alike.
template <class Topic>
concept StatsSource = requires(const Topic& t) {
  { t.Stats() } -> std::same_as<TopicStats>;
};

namespace internal {

// ValidUtf8 reports whether `s` is well-formed UTF-8: no stray continuation
// byte, no truncated sequence, no overlong form, no surrogate, nothing past
// U+10FFFF (RFC 3629), which is what the Prometheus server accepts.
inline bool ValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;  // the range of the second byte
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong below U+10000
      if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;  // 0x80..0xC1 (continuation, overlong lead) or 0xF5..0xFF
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// Families builds the exposition of a set of snapshots, one family per
// metric name in a fixed order, each holding one series per snapshot (in
// the order given) and left out when it has none.
class Families {
 public:
  struct Snapshot {
    std::string label;
    TopicStats stats;
  };

  static std::vector<::prometheus::MetricFamily> Of(const std::vector<Snapshot>& snaps) {
    Families f;
    for (const Snapshot& s : snaps) f.add(s.label, s.stats);
    std::vector<::prometheus::MetricFamily> out;
    for (::prometheus::MetricFamily& fam : f.families_) {
      if (!fam.metric.empty()) out.push_back(std::move(fam));
    }
    return out;
  }

 private:
  using Type = ::prometheus::MetricType;
  using Label = ::prometheus::ClientMetric::Label;

  // Indices into families_, in exposition order.
  enum Id : std::size_t {
    kPublished,
    kDelivered,
    kDropped,
    kRefused,
    kFailures,
    kPending,
    kSubscribers,
    kClosed,
    kDrained,
    kLanePending,
    kLaneHighWater,
    kLaneCapacity,
    kLaneAccepted,
    kLaneDelivered,
    kLaneDropped,
    kLaneEnded,
    kCount,
  };

  Families() {
    families_.resize(kCount);
    define(kPublished, "tavrin_messages_published_total", "Messages the topic accepted.",
           Type::Counter);
    define(kDelivered, "tavrin_messages_delivered_total",
           "Accepted messages handed to every subscriber present when they were taken (called, "
           "or queued in its lane).",
           Type::Counter);
    define(kDropped, "tavrin_messages_dropped_total",
           "Accepted messages that reached no subscriber, by reason.", Type::Counter);
    define(kRefused, "tavrin_messages_refused_total",
           "Publish calls refused (never accepted), by reason: full (the pending limit) or "
           "closed.",
           Type::Counter);
    define(kFailures, "tavrin_failures_total", "Exceptions thrown by subscribers and hooks.",
           Type::Counter);
    define(kPending, "tavrin_pending_messages", "Accepted messages not delivered yet.",
           Type::Gauge);
    define(kSubscribers, "tavrin_subscribers", "Subscribers the topic holds.", Type::Gauge);
    define(kClosed, "tavrin_topic_closed", "1 once the topic refuses calls, else 0.", Type::Gauge);
    define(kDrained, "tavrin_topic_drained",
           "1 once the delivery task has ended and the counts are final, else 0.", Type::Gauge);
    define(kLanePending, "tavrin_lane_pending_messages",
           "Messages a lane holds, not yet handed to its subscriber.", Type::Gauge);
    define(kLaneHighWater, "tavrin_lane_high_water_messages",
           "The most messages a lane ever held at once.", Type::Gauge);
    define(kLaneCapacity, "tavrin_lane_capacity_messages", "The most messages a lane may hold.",
           Type::Gauge);
    define(kLaneAccepted, "tavrin_lane_messages_accepted_total",
           "Messages the delivery task offered to a lane.", Type::Counter);
    define(kLaneDelivered, "tavrin_lane_messages_delivered_total",
           "Messages a lane handed to its subscriber.", Type::Counter);
    define(kLaneDropped, "tavrin_lane_messages_dropped_total",
           "Messages a lane dropped, by reason: overflow, close_timeout or lane_ended.",
           Type::Counter);
    define(kLaneEnded, "tavrin_lane_ended", "1 once a lane's subscription has ended, else 0.",
           Type::Gauge);
  }

  void define(Id id, const char* name, const char* help, Type type) {
    families_[id].name = name;
    families_[id].help = help;
    families_[id].type = type;
  }

  // One series of family `id` for topic `label`, with `extra` labels after
  // the topic label.
  void sample(Id id, const std::string& label, double value,
              std::initializer_list<Label> extra = {}) {
    ::prometheus::MetricFamily& fam = families_[id];
    ::prometheus::ClientMetric m;
    m.label.push_back(Label{"topic", label});
    m.label.insert(m.label.end(), extra.begin(), extra.end());
    if (fam.type == Type::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    fam.metric.push_back(std::move(m));
  }

  static double Num(uint64_t v) { return static_cast<double>(v); }
  static double Num(int64_t v) { return static_cast<double>(v); }

  // Every figure of TopicStats, each in one family. Figures of a finer
  // grain (per lane, per reason) are series of one family told apart by an
  // extra label, as the drop and refusal reasons are.
  void add(const std::string& label, const TopicStats& s) {
    sample(kPublished, label, Num(s.published));
    sample(kDelivered, label, Num(s.delivered));
    // The topic's own drops only: a lane's drops are that lane's series (the
    // topic delivered those messages, to the lane), so that the topic's
    // series add up as its Stats do.
    sample(kDropped, label, Num(s.dropped.taskEnded), {{"reason", "task_ended"}});
    sample(kDropped, label, Num(s.dropped.overflow), {{"reason", "overflow"}});
    sample(kDropped, label, Num(s.dropped.closeTimeout), {{"reason", "close_timeout"}});
    sample(kDropped, label, Num(s.dropped.laneEnded), {{"reason", "lane_ended"}});
    sample(kRefused, label, Num(s.refusedFull), {{"reason", "full"}});
    sample(kRefused, label, Num(s.refusedClosed), {{"reason", "closed"}});
    sample(kFailures, label, Num(s.failures));
    sample(kPending, label, Num(s.pending));
    sample(kSubscribers, label, Num(s.subscribers));
    sample(kClosed, label, s.closed ? 1.0 : 0.0);
    sample(kDrained, label, s.drained ? 1.0 : 0.0);
    for (const LaneStats& l : s.lanes) addLane(label, l);
  }

  void addLane(const std::string& label, const LaneStats& l) {
    const std::string id = std::to_string(l.subscription);
    sample(kLanePending, label, Num(l.pending), {{"subscription", id}});
    sample(kLaneHighWater, label, Num(l.highWater), {{"subscription", id}});
    sample(kLaneCapacity, label, Num(l.capacity), {{"subscription", id}});
    sample(kLaneAccepted, label, Num(l.accepted), {{"subscription", id}});
    sample(kLaneDelivered, label, Num(l.delivered), {{"subscription", id}});
    sample(kLaneDropped, label, Num(l.dropped.overflow),
           {{"subscription", id}, {"reason", "overflow"}});
    sample(kLaneDropped, label, Num(l.dropped.closeTimeout),
           {{"subscription", id}, {"reason", "close_timeout"}});
    sample(kLaneDropped, label, Num(l.dropped.laneEnded),
           {{"subscription", id}, {"reason", "lane_ended"}});
    sample(kLaneEnded, label, l.ended ? 1.0 : 0.0, {{"subscription", id}});
  }

  std::vector<::prometheus::MetricFamily> families_;
};

}  // namespace internal

class TopicMetrics;

// Registration: one topic registered on a TopicMetrics, until Reset or
// destruction. Move-only; a default-made or moved-from one holds nothing.
class [[nodiscard]] Registration {
 public:
  Registration() noexcept = default;
  Registration(Registration&& o) noexcept
      : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      owner_ = std::move(o.owner_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  // Reset unregisters the topic: when it returns, no scrape reads it again
  // and its label is free. Does nothing on an empty handle.
  inline void Reset() noexcept;

  // Whether this handle still holds a registration (Register succeeded and
  // neither Reset nor a move has happened since).
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  friend class TopicMetrics;
  Registration(std::weak_ptr<TopicMetrics> owner, uint64_t id) noexcept
      : owner_(std::move(owner)), id_(id) {}

  std::weak_ptr<TopicMetrics> owner_;
  uint64_t id_ = 0;
};

class TopicMetrics final : public ::prometheus::Collectable,
                           public std::enable_shared_from_this<TopicMetrics> {
  struct Key {};  // only Make constructs

 public:
  explicit TopicMetrics(Key) {}

  // Make returns a new TopicMetrics with no topic. Register it with an
  // exposer (prometheus::Exposer::RegisterCollectable), which holds it
  // weakly: keep this pointer for as long as it should be scraped.
  [[nodiscard]] static std::shared_ptr<TopicMetrics> Make() {
    return std::make_shared<TopicMetrics>(Key{});
  }

  // Register exports `topic` under `label` from the next scrape on, holding
  // it weakly (see the lifetimes above). On error (ErrInvalidLabel,
  // ErrAlreadyRegistered, ErrNoTopic, wrapped) nothing is registered and the
  // handle is empty.
  template <StatsSource Topic>
  [[nodiscard]] std::pair<Registration, Error> Register(std::string label,
                                                        const std::shared_ptr<Topic>& topic) {
    if (!topic) return {Registration(), kit::Errorf("prometheus register: %w", ErrNoTopic)};
    return add(Entry{0, std::move(label), topic.get(), topic, false, &StatsOf<Topic>});
  }

  // Register exports `topic` under `label`, borrowing it: the Registration
  // must be reset or destroyed before the topic is (see the lifetimes above).
  template <StatsSource Topic>
  [[nodiscard]] std::pair<Registration, Error> Register(std::string label, const Topic& topic) {
    return add(Entry{0, std::move(label), &topic, {}, true, &StatsOf<Topic>});
  }

  // A unique_ptr gives no way to see the topic go: borrow it (*topic), or
  // hold it in a shared_ptr.
  template <class Topic, class Deleter>
  std::pair<Registration, Error> Register(std::string, const std::unique_ptr<Topic, Deleter>&) {
    static_assert(sizeof(Topic) == 0,
                  "tavrin: Register a topic owned by a unique_ptr as *topic (its Registration "
                  "must go first), or hold the topic in a shared_ptr");
    return {};
  }

  // Collect takes one snapshot of every registered topic that is still
  // alive, in the order they were registered, and returns their families.
  // Drops the entries of weakly held topics that are gone.
  std::vector<::prometheus::MetricFamily> Collect() const override {
    std::vector<internal::Families::Snapshot> snaps;
    // The topics this scrape reads stay alive until the lock is released:
    // were a topic's last owner to let go meanwhile, the topic is destroyed
    // after the lock, so its teardown never runs under it.
    std::vector<std::shared_ptr<const void>> keep;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pruneLocked();
      snaps.reserve(entries_.size());
      keep.reserve(entries_.size());
      for (const Entry& e : entries_) {
        if (!e.borrowed) {
          std::shared_ptr<const void> t = e.held.lock();
          if (!t) continue;  // gone since the prune: left for the next one
          keep.push_back(std::move(t));
        }
        snaps.push_back({e.label, e.stats(e.topic)});
      }
    }
    return internal::Families::Of(snaps);
  }

  // Size returns how many topics are registered and, if held weakly, alive.
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    pruneLocked();
    return entries_.size();
  }

 private:
  friend class Registration;

  struct Entry {
    uint64_t id;
    std::string label;
    const void* topic;               // what stats reads; also the topic's identity
    std::weak_ptr<const void> held;  // a topic held weakly; empty when borrowed
    bool borrowed;
    TopicStats (*stats)(const void* topic);
  };

  template <class Topic>
  static TopicStats StatsOf(const void* topic) {
    return static_cast<const Topic*>(topic)->Stats();
  }

  std::pair<Registration, Error> add(Entry e) {
    if (e.label.empty()) {
      return {Registration(),
              kit::Errorf("prometheus register: empty topic label: %w", ErrInvalidLabel)};
    }
    if (!internal::ValidUtf8(e.label)) {
      return {Registration(),
              kit::Errorf("prometheus register: topic label is not UTF-8: %w", ErrInvalidLabel)};
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A topic that is gone frees its label, and its address, first.
    pruneLocked();
    for (const Entry& o : entries_) {
      if (o.label == e.label) {
        return {Registration(),
                kit::Errorf("prometheus register \"%s\": label %w", e.label, ErrAlreadyRegistered)};
      }
      if (o.topic == e.topic) {
        return {Registration(), kit::Errorf("prometheus register \"%s\": topic %w as \"%s\"",
                                            e.label, ErrAlreadyRegistered, o.label)};
      }
    }
    e.id = ++lastId_;
    const uint64_t id = e.id;
    entries_.push_back(std::move(e));
    return {Registration(weak_from_this(), id), Error()};
  }

  // Drops the entries of weakly held topics that are gone. Testing expiry
  // never runs a topic's destructor, so this is safe under the lock.
  void pruneLocked() const {
    std::erase_if(entries_, [](const Entry& e) { return !e.borrowed && e.held.expired(); });
  }

  void remove(uint64_t id) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }

  mutable std::mutex mu_;
  // Pruned by the const Collect, hence mutable; guarded by mu_.
  mutable std::vector<Entry> entries_;
  uint64_t lastId_ = 0;
};

inline void Registration::Reset() noexcept {
  if (id_ == 0) return;
  if (std::shared_ptr<TopicMetrics> m = owner_.lock()) m->remove(id_);
  owner_.reset();
  id_ = 0;
}

}  // namespace tavrin::prom
