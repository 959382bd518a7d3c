// JetStream streams: what a durable export publishes into and a durable
// import reads from. Part of the optional tavrin::nats component.
//
//   if (Error e = nats::EnsureStream(conn, {.name = "ORDERS", .subjects = {"orders.>"}})) ...
//
// Also the name rules of the server's stream and consumer names, checked by
// every call that takes one, and the JetStream context the durable parts
// share.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/kit/error.hpp"
#include "tavrin/nats/connection.hpp"

namespace tavrin::nats {

// StreamConfig: a JetStream stream, stored on disk.
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  // How long the server remembers message ids to drop duplicates.
  std::chrono::milliseconds duplicateWindow{std::chrono::minutes(2)};
  // How many servers of a cluster keep a copy (1 to 5; 1 on a single
  // server). A stream that exists already keeps its own count.
  int replicas = 1;
};

// CheckName returns none when `name` is a stream or consumer name the
// server takes as given: 1 to 255 printable bytes, none of them white
// space, '.', '*', '>', '/' or '\\' (a NUL, for one, would end the name
// early and name another stream or consumer); else an error wrapping
// ErrBadSubject. `kind` names it in the error ("stream", "consumer").
[[nodiscard]] inline Error CheckName(std::string_view kind, std::string_view name) {
  bool ok = !name.empty() && name.size() <= 255;
  for (char c : name) {
    if (!ok) break;
    ok = internal::SubjectChar(c) && c != '.' && c != '*' && c != '>' && c != '/' && c != '\\';
  }
  if (ok) return {};
  std::string shown;  // the name as sent, its unprintable bytes escaped
  for (char c : name.substr(0, 64)) {
    if (internal::SubjectChar(c)) {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      shown += hex;
    }
  }
  if (name.size() > 64) shown += "...";
  return kit::Errorf("%s name \"%s\" (%zu bytes): %w", std::string(kind), shown, name.size(),
                     ErrBadSubject);
}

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
  return kit::Wrap(text, ErrClient, StatusCode(s));
}

// The stream sequence of a message a consumer pushed, read from its reply
// subject "$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer
// seq>.<time>.<pending>" without allocating; 0 for a reply subject of any
}  // namespace internal

// EnsureStream creates the stream if it does not exist yet (a stream of that
// name is left as it is). Errors wrap ErrBadSubject (the name, a subject,
// a replica count out of range), ErrClosed or ErrClient.
[[nodiscard]] inline Error EnsureStream(const Connection& conn, const StreamConfig& cfg) {
  if (Error e = CheckName("stream", cfg.name)) return kit::Errorf("nats stream: %w", e);
  for (const std::string& s : cfg.subjects) {
    if (Error e = CheckSubscribeSubject(s)) return kit::Errorf("nats stream %s: %w", cfg.name, e);
  }
  if (cfg.replicas < 1 || cfg.replicas > 5) {
    return kit::Errorf("nats stream %s: %d replicas (1 to 5): %w", cfg.name, cfg.replicas,
                       ErrBadSubject);
  }
  if (!conn || conn.State()->closed()) {
    return kit::Errorf("nats stream %s: %w", cfg.name, ErrClosed);
  }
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
  sc.Replicas = static_cast<int64_t>(cfg.replicas);
  sc.Duplicates = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.duplicateWindow).count());
  jsStreamInfo* si = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js.js, &sc, nullptr, &code);
  if (si) jsStreamInfo_Destroy(si);
  if (s == NATS_OK || code == JSStreamNameExistErr) return {};
  return internal::JsError(what + ": add", s, code);
}

}  // namespace tavrin::nats
