// A connection to a NATS server, the errors of the bridge and the subject
// rules. Part of the optional tavrin::nats component (links the C client).
//
//   nats::ConnectionOptions o;
//   o.token = secret;
//   o.onDisconnected = [] { std::puts("lost the server"); };
//   auto [conn, err] = nats::Connect("nats://127.0.0.1:4222", o);
//   if (err) return fail(err.message());
//
// Guarantees:
//  - A Connection is an RAII handle: the client's connection is closed and
//    freed when the last Connection, export and import that use it are gone
//    (an export or import keeps its connection open until it has finished).
//  - Errors are kit::Error values whose text carries the client's status
//    text; they wrap one of the Err* values below, so kit::Is recognises
//    them, and err.code() gives their kind (nats::Errc, or the client's
//    status, equal to a std::errc condition where one fits). Credentials (user, password, token, a
//    URL's user information) never appear in an error text and are never logged.
//  - The hooks (onDisconnected, onReconnected, onClosed) run on the client's
//    own event thread, one at a time, in the order the events happened;
//    onClosed is the last of them. They must not block for long: the client
//    delivers no other event meanwhile.
// Thread-safe.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/kit/error.hpp"

namespace tavrin::nats {

using kit::Error;

// The kinds of the bridge's errors, as the values of ErrorCategory()'s
// std::error_codes (category "tavrin.nats"). The category's values are the
// client's own status codes (natsStatus): an error made from a client
// status carries that status as its kind (StatusCode), so code() tells a
// timeout from an unreachable server. The conditions below are the kinds of
// the Err* values; those that are a client status have the status's value,
// the bridge's own are above the client's range. 0 is no kind.
//
//   std::error_code ec = nats::Connect(url).second.code();
//   if (ec == std::errc::connection_refused) { ... }      // nothing listens there
//   if (ec == nats::StatusCode(NATS_NO_SERVER)) { ... }   // the same, the client's words
//   if (conn.Flush(1ms).code() == std::errc::timed_out) { ... }
//
// Each compares equal to a standard condition where one fits: timeout and a
// stale connection to std::errc::timed_out, no server to connection_refused,
// a closed or disconnected connection to not_connected, refused credentials
// and actions to permission_denied, a bad subject or argument to
// invalid_argument, an oversized payload to message_size, bytes that do not
// decode to bad_message; see StatusCategory::default_error_condition.
enum class Errc : int {
  client = NATS_ERR,                             // ErrClient without a status of its own
  closed = NATS_CONNECTION_CLOSED,               // ErrClosed; equals std::errc::not_connected
  not_authorized = NATS_CONNECTION_AUTH_FAILED,  // ErrNotAuthorized; permission_denied
  bad_subject = NATS_INVALID_SUBJECT,            // ErrBadSubject; invalid_argument
  dropped = NATS_SLOW_CONSUMER,                  // ErrDropped
  oversized = NATS_MAX_PAYLOAD,                  // ErrOversized; message_size
  undecodable = 1000,                            // ErrUndecodable; bad_message
  not_sent,                                      // ErrNotSent
  no_topic,                                      // ErrNoTopic; invalid_argument
};

}  // namespace tavrin::nats

// A tavrin::nats::Errc converts to a std::error_code.
template <>
struct std::is_error_code_enum<tavrin::nats::Errc> : std::true_type {};

namespace tavrin::nats {

namespace internal {
class StatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin.nats"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::undecodable:
        return "payload does not decode";
      case Errc::not_sent:
        return "message not sent";
      case Errc::no_topic:
        return "no topic";
      default:
        break;
    }
    if (value > NATS_OK && value <= NATS_MISSED_HEARTBEAT) {
      return natsStatus_GetText(static_cast<natsStatus>(value));
    }
    return "unknown tavrin.nats error " + std::to_string(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (value) {
      case NATS_TIMEOUT:
      case NATS_STALE_CONNECTION:  // the server stopped answering pings
        return std::errc::timed_out;
      case NATS_NO_SERVER:
        return std::errc::connection_refused;
      case NATS_CONNECTION_CLOSED:
      case NATS_CONNECTION_DISCONNECTED:
      case NATS_NOT_YET_CONNECTED:
        return std::errc::not_connected;
      case NATS_CONNECTION_AUTH_FAILED:
      case NATS_NOT_PERMITTED:
        return std::errc::permission_denied;
      case NATS_ADDRESS_MISSING:
      case NATS_INVALID_SUBJECT:
      case NATS_INVALID_ARG:
      case NATS_INVALID_TIMEOUT:
      case NATS_INVALID_QUEUE_NAME:
      case static_cast<int>(Errc::no_topic):
        return std::errc::invalid_argument;
      case NATS_IO_ERROR:
        return std::errc::io_error;
      case NATS_PROTOCOL_ERROR:
        return std::errc::protocol_error;
      case NATS_MAX_PAYLOAD:
        return std::errc::message_size;
      case NATS_INSUFFICIENT_BUFFER:
        return std::errc::no_buffer_space;
      case NATS_NO_MEMORY:
        return std::errc::not_enough_memory;
      case NATS_NO_SERVER_SUPPORT:
        return std::errc::not_supported;
      case static_cast<int>(Errc::undecodable):
        return std::errc::bad_message;
      default:
        return {value, *this};
    }
  }
};
}  // namespace internal

// The category of the bridge's kinds and the client's statuses, named
// "tavrin.nats". One object for the whole program, never destroyed.
inline const std::error_category& ErrorCategory() noexcept {
  static const std::error_category* const category = new internal::StatusCategory();
  return *category;
}

// make_error_code lets a nats::Errc stand where a std::error_code is wanted.
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

// StatusCode: the client's status `s` as a std::error_code of
// ErrorCategory(); an empty code (value 0) for NATS_OK.
inline std::error_code StatusCode(natsStatus s) noexcept {
  if (s == NATS_OK) return {};
  return {static_cast<int>(s), ErrorCategory()};
}

// The conditions the bridge reports. Process-wide values, never destroyed;
// the errors returned or passed to a hook wrap one of them, and their kind
// (code()) is the one named beside each, or, for an error made from a
// client status, that status.
//
// ErrClient: the client library failed; the text ends with its status text.
inline const Error& ErrClient = *new Error(kit::New("nats client error", Errc::client));
// ErrNotAuthorized: the server refused the credentials.
inline const Error& ErrNotAuthorized =
    *new Error(kit::New("nats authorization refused", Errc::not_authorized));
// ErrBadSubject: a subject or queue group that the server would refuse.
inline const Error& ErrBadSubject = *new Error(kit::New("invalid subject", Errc::bad_subject));
// ErrUndecodable: a received payload the codec could not decode; skipped.
inline const Error& ErrUndecodable =
    *new Error(kit::New("payload does not decode", Errc::undecodable));
// ErrOversized: an encoded message larger than the server's maximum payload;
// skipped.
inline const Error& ErrOversized =
    *new Error(kit::New("payload exceeds the server's maximum", Errc::oversized));
// ErrNotSent: a message the export could not hand to the server (the
// connection was down and the reconnect buffer full, or it closed).
inline const Error& ErrNotSent = *new Error(kit::New("message not sent", Errc::not_sent));
// ErrDropped: the client dropped received messages because the import fell
// behind its pending limits; the text carries how many.
inline const Error& ErrDropped =
    *new Error(kit::New("messages dropped by a slow consumer", Errc::dropped));
// ErrClosed: the connection is closed.
inline const Error& ErrClosed = *new Error(kit::New("nats connection closed", Errc::closed));
// ErrNoTopic: a call that takes a topic was given a null pointer to one;
// nothing was done.
inline const Error& ErrNoTopic = *new Error(kit::New("no topic", Errc::no_topic));

// ErrorHook: receives a problem with one message (or, for ErrDropped, a
// batch) that the bridge skipped: the error, the subject and the payload
// size in bytes (0 where there is no single payload). Called on the thread
// that met the problem; it must not block for long.
using ErrorHook = std::function<void(const Error& err, std::string_view subject, std::size_t size)>;

namespace internal {

// The error for client status `s` while doing `what`: it wraps the
// condition the status belongs to, and its kind is the status itself.
inline Error StatusError(const std::string& what, natsStatus s) {
  const Error& base = (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED)
                          ? ErrNotAuthorized
                      : s == NATS_CONNECTION_CLOSED ? ErrClosed
                                                    : ErrClient;
  return kit::Wrap(what + ": " + natsStatus_GetText(s), base, StatusCode(s));
}

// The URLs of a comma-separated list, without the blanks around each;
// empty entries are left out.
inline std::vector<std::string> SplitURLs(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view one = list.substr(start, end - start);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (!one.empty()) out.emplace_back(one);
    start = end + 1;
  }
  return out;
}

// `url` with any user information ("user:pass@") replaced by "***@".
inline std::string RedactURL(std::string_view url) {
  std::string out;
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t end = url.find(',', start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view one = url.substr(start, end - start);
    std::size_t scheme = one.find("://");
    std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t at = one.find('@', hostStart);
    if (!out.empty()) out += ',';
    if (at == std::string_view::npos) {
      out += one;
    } else {
      out += one.substr(0, hostStart);
      out += "***";
      out += one.substr(at);
    }
    start = end + 1;
  }
  return out;
}

inline bool SubjectChar(char c) {
  return c > ' ' && c != 0x7f;  // no space, tab, CR, LF or control character
}

// Checks a subject: dot-separated non-empty tokens of printable characters.
// With `wildcards`, a token may be "*", and the last token may be ">";
// without, neither may appear at all.
inline bool ValidSubject(std::string_view s, bool wildcards) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    bool last = dot == std::string_view::npos;
    std::string_view tok = s.substr(start, last ? std::string_view::npos : dot - start);
    if (tok.empty()) return false;
    for (char c : tok) {
      if (!SubjectChar(c)) return false;
      if ((c == '*' || c == '>') && (!wildcards || tok.size() != 1)) return false;
    }
    if (tok == ">" && !last) return false;
    if (last) return true;
    start = dot + 1;
  }
}

}  // namespace internal

// CheckPublishSubject returns none when `s` is a valid subject to publish
// to (no wildcard, no white space, no empty token), else an error wrapping
// ErrBadSubject.
[[nodiscard]] inline Error CheckPublishSubject(std::string_view s) {
  if (internal::ValidSubject(s, false)) return {};
  return kit::Errorf("publish subject \"%s\": %w", std::string(s), ErrBadSubject);
}

// CheckSubscribeSubject: as CheckPublishSubject, but "*" may stand for one
// token and a final ">" for one or more.
[[nodiscard]] inline Error CheckSubscribeSubject(std::string_view s) {
  if (internal::ValidSubject(s, true)) return {};
  return kit::Errorf("subscribe subject \"%s\": %w", std::string(s), ErrBadSubject);
}

// CheckQueueGroup: a queue group name is one or more printable characters,
// without white space.
[[nodiscard]] inline Error CheckQueueGroup(std::string_view q) {
  bool ok = !q.empty() && std::all_of(q.begin(), q.end(), internal::SubjectChar);
  if (ok) return {};
  return kit::Errorf("queue group \"%s\": %w", std::string(q), ErrBadSubject);
}

// ConnectionOptions: how to reach the server and what to do on the way.
struct ConnectionOptions {
  // How many times to try to reconnect after losing the server (-1: for
  // ever), and how long to wait between tries to the same server.
  int reconnectAttempts = 60;
  std::chrono::milliseconds reconnectWait{250};
  // Bytes of published messages an export holds while the connection is
  // down; beyond that each message is reported as ErrNotSent.
  std::size_t reconnectBufferBytes = 8u << 20;
  // How long Connect waits for the server.
  std::chrono::milliseconds connectTimeout{2000};
  // Credentials: user and password, or a token, or an nkey (its public key
  // and the file that holds its seed), or a credentials file (a user JWT
  // and its nkey seed, as the server's operator issued them). Never logged,
  // never in an error text; files are read by the client when it connects.
  std::string user;
  std::string password;
  std::string token;
  std::string nkey;
  std::string nkeySeedFile;
  std::string credentialsFile;
  // TLS: set `tls` to require it; the files are PEM paths (empty: unused).
  bool tls = false;
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // The client name the server shows.
  std::string name;
  // Latency or throughput. false (the default): publishes are coalesced by
  // the client's flusher, which writes within about a millisecond: the most
  // messages per second, a one-way latency of about 0.6 ms. true: each
  // publish is written at once: a one-way latency of tens of microseconds,
  // at a large cost in messages per second.
  bool sendAsap = false;
  // Connection events; see the header comment for where they run.
  std::function<void()> onDisconnected;
  std::function<void()> onReconnected;
  std::function<void()> onClosed;
};

class Connection;

// Connect: see its definition below.
[[nodiscard]] inline std::pair<Connection, Error> Connect(const std::string& url,
                                                          ConnectionOptions opts = {});

namespace internal {

// What an export does when the connection goes down or comes back. Called
// on the client's event thread; must not block.
struct LinkObserver {
  virtual ~LinkObserver() = default;
  virtual void linkDown() = 0;
  virtual void linkUp() = 0;
  virtual void linkClosed() = 0;
};

// What an import does with the client's asynchronous errors for its
// subscription.
struct SubscriptionObserver {
  virtual ~SubscriptionObserver() = default;
  virtual void slowConsumer() = 0;
};

// The shared state behind a Connection.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (nc_) {
      natsConnection_Close(nc_);
      natsConnection_Destroy(nc_);
    }
  }

  natsConnection* nc() const noexcept { return nc_; }
  const ConnectionOptions& options() const noexcept { return opts_; }
  bool up() const noexcept { return up_.load(std::memory_order_acquire); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Marks the connection closed before the client says so: Close has been
  // called.
  void markClosed() noexcept {
    closed_.store(true, std::memory_order_release);
    up_.store(false, std::memory_order_release);
  }

  // Bytes held by exports while the link is down, shared by all of them.
  std::atomic<std::size_t> heldBytes{0};

  void addObserver(const std::shared_ptr<LinkObserver>& o) {
    std::lock_guard lock(mu_);
    std::erase_if(links_, [](const std::weak_ptr<LinkObserver>& w) { return w.expired(); });
    links_.push_back(o);
  }

  void watchSubscription(natsSubscription* sub, std::weak_ptr<SubscriptionObserver> o) {
    std::lock_guard lock(mu_);
    subs_[sub] = std::move(o);
  }
  void unwatchSubscription(natsSubscription* sub) {
    std::lock_guard lock(mu_);
    subs_.erase(sub);
  }

 private:
  friend class tavrin::nats::Connection;
  friend std::pair<Connection, Error> tavrin::nats::Connect(const std::string&, ConnectionOptions);

  // The client's callbacks get this box, not the Conn: it lives until the
  // closed callback, the last one the client makes, even if the Conn is
  // gone by then.
  struct Events {
    Events(std::weak_ptr<Conn> c, std::function<void()> d, std::function<void()> r,
           std::function<void()> cl)
        : conn(std::move(c)),
          onDisconnected(std::move(d)),
          onReconnected(std::move(r)),
          onClosed(std::move(cl)) {
      live().fetch_add(1, std::memory_order_relaxed);
    }
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    ~Events() { live().fetch_sub(1, std::memory_order_release); }
    std::weak_ptr<Conn> conn;
    std::function<void()> onDisconnected, onReconnected, onClosed;
  };

 public:
  // The connections whose client has not made its last callback yet (boxes
  // alive): a program that tears the client library down at exit
  // (nats_CloseAndWait) waits until this is 0, or the library drops the
  // callbacks still queued with their boxes.
  static std::atomic<int>& live() noexcept {
    static std::atomic<int> n{0};
    return n;
  }

 private:
  template <class F>
  void eachLink(F f) {
    std::vector<std::shared_ptr<LinkObserver>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& w : links_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& l : live) f(*l);
  }

  static void disconnected(natsConnection*, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    if (auto c = ev->conn.lock()) {
      c->up_.store(false, std::memory_order_release);
      c->eachLink([](LinkObserver& l) { l.linkDown(); });
    }
    if (ev->onDisconnected) ev->onDisconnected();
  }
  static void reconnected(natsConnection*, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    if (auto c = ev->conn.lock()) {
      c->up_.store(true, std::memory_order_release);
      c->eachLink([](LinkObserver& l) { l.linkUp(); });
    }
    if (ev->onReconnected) ev->onReconnected();
  }
  static void closedCb(natsConnection*, void* closure) {
    auto* ev = static_cast<Events*>(closure);
    if (auto c = ev->conn.lock()) {
      c->up_.store(false, std::memory_order_release);
      c->closed_.store(true, std::memory_order_release);
      c->eachLink([](LinkObserver& l) { l.linkClosed(); });
    }
    if (ev->onClosed) ev->onClosed();
    delete ev;
  }
  static void asyncError(natsConnection*, natsSubscription* sub, natsStatus s, void* closure) {
    if (s != NATS_SLOW_CONSUMER || sub == nullptr) return;
    auto* ev = static_cast<Events*>(closure);
    auto c = ev->conn.lock();
    if (!c) return;
    std::shared_ptr<SubscriptionObserver> o;
    {
      std::lock_guard lock(c->mu_);
      auto it = c->subs_.find(sub);
      if (it != c->subs_.end()) o = it->second.lock();
    }
    if (o) o->slowConsumer();
  }

  natsConnection* nc_ = nullptr;
  ConnectionOptions opts_;
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<LinkObserver>> links_;
  std::unordered_map<natsSubscription*, std::weak_ptr<SubscriptionObserver>> subs_;
};

}  // namespace internal

// Connection: a handle on one client connection. Copies share it. A
// default-made Connection is empty (what Connect returns with an error).
class Connection {
 public:
  Connection() = default;

  explicit operator bool() const noexcept { return c_ != nullptr; }

  // Whether the connection is up now (not reconnecting, not closed).
  [[nodiscard]] bool Connected() const noexcept { return c_ && c_->up(); }

  // The largest payload the server accepts, in bytes.
  [[nodiscard]] std::size_t MaxPayload() const {
    if (!c_) return 0;
    int64_t n = natsConnection_GetMaxPayload(c_->nc());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Flush waits until the server has processed everything published on
  // this connection so far, or `timeout` passed.
  [[nodiscard]] Error Flush(std::chrono::milliseconds timeout) const {
    if (!c_ || c_->closed()) return kit::Errorf("nats flush: %w", ErrClosed);
    natsStatus s = natsConnection_FlushTimeout(c_->nc(), static_cast<int64_t>(timeout.count()));
    if (s != NATS_OK) return internal::StatusError("nats flush", s);
    return {};
  }

  // Close closes the connection now for every user of it: imports end
  // (their topics close), exports report what they could not send. Once it
  // has returned, every call that needs the connection fails with
  // ErrClosed (the client's own closed event comes later, on its thread).
  void Close() const {
    if (!c_) return;
    c_->markClosed();
    natsConnection_Close(c_->nc());
  }

  // The client's connection, for what the bridge does not cover. Owned by
  // this handle: do not close or destroy it.
  [[nodiscard]] natsConnection* Native() const noexcept { return c_ ? c_->nc() : nullptr; }

  // For the bridge's own parts.
  const std::shared_ptr<internal::Conn>& State() const noexcept { return c_; }

 private:
  friend std::pair<Connection, Error> Connect(const std::string&, ConnectionOptions);
  explicit Connection(std::shared_ptr<internal::Conn> c) : c_(std::move(c)) {}
  std::shared_ptr<internal::Conn> c_;
};

namespace internal {

// Keeps the client's options object for the length of Connect.
struct OptionsHolder {
  natsOptions* o = nullptr;
  ~OptionsHolder() {
    if (o) natsOptions_Destroy(o);
  }
};

}  // namespace internal

// Connect opens a connection to `url` (one URL, or several separated by
// commas) with `opts`. Returns the connection, or an empty one and an error
// wrapping ErrNotAuthorized (credentials refused) or ErrClient (server unreachable, bad option, TLS
// file unreadable...).
[[nodiscard]] inline std::pair<Connection, Error> Connect(const std::string& url,
                                                          ConnectionOptions opts) {
  const std::string where = "nats connect to " + internal::RedactURL(url);
  auto fail = [&](const char* step, natsStatus s) {
    return std::pair<Connection, Error>{Connection(),
                                        internal::StatusError(where + ": " + step, s)};
  };
  internal::OptionsHolder h;
  natsStatus s = natsOptions_Create(&h.o);
  if (s != NATS_OK) return fail("options", s);
  // One URL goes to the client's URL option; a list to its servers option
  // (the URL option takes one URL only).
  const std::vector<std::string> urls = internal::SplitURLs(url);
  if (urls.size() <= 1) {
    if ((s = natsOptions_SetURL(h.o, urls.empty() ? url.c_str() : urls[0].c_str())) != NATS_OK)
      return fail("url", s);
  } else {
    std::vector<const char*> list;
    for (const std::string& u : urls) list.push_back(u.c_str());
    if ((s = natsOptions_SetServers(h.o, list.data(), static_cast<int>(list.size()))) != NATS_OK)
      return fail("servers", s);
  }
  if ((s = natsOptions_SetMaxReconnect(h.o, opts.reconnectAttempts)) != NATS_OK)
    return fail("reconnect attempts", s);
  if ((s = natsOptions_SetReconnectWait(h.o, opts.reconnectWait.count())) != NATS_OK)
    return fail("reconnect wait", s);
  // The client's own reconnect buffer is replayed the moment the link is
  // back, possibly before other processes have re-subscribed. Keep it
  // minimal: an export holds messages itself while the link is down and
  // sends them once it is safe (see export.hpp).
  if ((s = natsOptions_SetReconnectBufSize(h.o, 1)) != NATS_OK) return fail("reconnect buffer", s);
  if ((s = natsOptions_SetTimeout(h.o, opts.connectTimeout.count())) != NATS_OK)
    return fail("timeout", s);
  if ((s = natsOptions_SetSendAsap(h.o, opts.sendAsap)) != NATS_OK) return fail("send asap", s);
  if (!opts.user.empty() || !opts.password.empty()) {
    if ((s = natsOptions_SetUserInfo(h.o, opts.user.c_str(), opts.password.c_str())) != NATS_OK)
      return fail("user info", s);
  }
  if (!opts.token.empty()) {
    if ((s = natsOptions_SetToken(h.o, opts.token.c_str())) != NATS_OK) return fail("token", s);
  }
  if (!opts.credentialsFile.empty()) {
    if ((s = natsOptions_SetUserCredentialsFromFiles(h.o, opts.credentialsFile.c_str(), nullptr)) !=
        NATS_OK)
      return fail("credentials file", s);
  } else if (!opts.nkey.empty() || !opts.nkeySeedFile.empty()) {
    if ((s = natsOptions_SetNKeyFromSeed(h.o, opts.nkey.c_str(), opts.nkeySeedFile.c_str())) !=
        NATS_OK)
      return fail("nkey", s);
  }
  if (opts.tls) {
    if ((s = natsOptions_SetSecure(h.o, true)) != NATS_OK) return fail("tls", s);
  }
  if (!opts.tlsCaFile.empty()) {
    if ((s = natsOptions_LoadCATrustedCertificates(h.o, opts.tlsCaFile.c_str())) != NATS_OK)
      return fail("tls ca file", s);
  }
  if (!opts.tlsCertFile.empty() || !opts.tlsKeyFile.empty()) {
    if ((s = natsOptions_LoadCertificatesChain(h.o, opts.tlsCertFile.c_str(),
                                               opts.tlsKeyFile.c_str())) != NATS_OK)
      return fail("tls certificate", s);
  }
  if (!opts.name.empty()) {
    if ((s = natsOptions_SetName(h.o, opts.name.c_str())) != NATS_OK) return fail("name", s);
  }

  auto conn = std::make_shared<internal::Conn>();
  auto* ev =
      new internal::Conn::Events{conn, opts.onDisconnected, opts.onReconnected, opts.onClosed};
  natsOptions_SetDisconnectedCB(h.o, &internal::Conn::disconnected, ev);
  natsOptions_SetReconnectedCB(h.o, &internal::Conn::reconnected, ev);
  natsOptions_SetClosedCB(h.o, &internal::Conn::closedCb, ev);
  natsOptions_SetErrorHandler(h.o, &internal::Conn::asyncError, ev);

  conn->opts_ = std::move(opts);
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, h.o);
  if (s != NATS_OK) {
    delete ev;  // no connection: no callback will come
    return fail("connect", s);
  }
  conn->nc_ = nc;
  conn->up_.store(true, std::memory_order_release);
  return {Connection(std::move(conn)), Error()};
}

}  // namespace tavrin::nats
