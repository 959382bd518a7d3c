// Helpers shared by the nats tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/nats.hpp"
#include "tests/patience.hpp"

namespace tavrin::tests {

// Connect for options whose credentials sign the server's nonce (an nkey, a
// credentials file). With the Debian builds this suite runs on (libnats
// 3.4.1, nats-server 2.9.10), about one such connect in 200 is refused as
// not authorized with the very key that the others accept (2 of 400
// connects with one key), while every signature the client library made
// over 300 random nonces verified with openssl. So a refusal is tried twice
// more; credentials that are really wrong are refused all three times.
inline std::pair<nats::Connection, Error> ConnectSigned(const std::string& url,
                                                        const nats::ConnectionOptions& o) {
  auto result = nats::Connect(url, o);
  for (int again = 0; again < 2 && kit::Is(result.second, nats::ErrNotAuthorized); ++again) {
    result = nats::Connect(url, o);
  }
  return result;
}

// Waits for `value()` to reach `target` while it keeps moving: gives up only
// after a whole kPatience without progress, so a slow machine (or a
// sanitizer) is never mistaken for a fault.
template <class F>
inline bool Reaches(F value, uint64_t target) {
  uint64_t last = value();
  while (last < target) {
    bool moved = Eventually([&] { return value() != last; });
    if (!moved) return false;
    last = value();
  }
  return last == target;
}

// Reaches, for a wait that may legitimately stand still for longer than
// kPatience: a cluster electing a new leader after a node died, on a loaded
// machine. Gives up after `stall` without progress.
template <class F>
inline bool ReachesDespiteStalls(F value, uint64_t target, std::chrono::seconds stall) {
  uint64_t last = value();
  while (last < target) {
    auto deadline = std::chrono::steady_clock::now() + stall;
    while (value() == last && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (value() == last) return false;
    last = value();
  }
  return last == target;
}

// What an error hook saw, shared with the hook (which may outlive a test
// that failed early).
struct Problems {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::size_t> sizes;
  std::vector<std::string> subjects;
  std::vector<Error> errors;
  std::size_t count(const Error& kind) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(
        errors.begin(), errors.end(), [&](const Error& e) { return kit::Is(e, kind); }));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

inline nats::ErrorHook Record(const std::shared_ptr<Problems>& p) {
  return [p](const Error& e, std::string_view subject, std::size_t size) {
    std::lock_guard lock(p->mu);
    p->errors.push_back(e);
    p->texts.emplace_back(e.message());
    p->subjects.emplace_back(subject);
    p->sizes.push_back(size);
  };
}

inline std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The native 8-byte integers in file `path`.
inline std::vector<uint64_t> ReadValues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> v(bytes.size() / sizeof(uint64_t));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(uint64_t));
  return v;
}

// Connection options that reconnect for ever, quickly; `down` (if given) is
// set once the client has seen the server go.
inline nats::ConnectionOptions Resilient(std::shared_ptr<std::atomic<bool>> down = nullptr) {
  nats::ConnectionOptions o;
  o.reconnectAttempts = -1;
  o.reconnectWait = std::chrono::milliseconds(20);
  if (down) o.onDisconnected = [down] { down->store(true); };
  return o;
}

inline bool NoDuplicates(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// The number of messages `stream` holds, or -1.
inline int64_t StoredMessages(const nats::Connection& conn, const char* stream) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, conn.Native(), nullptr) != NATS_OK) return -1;
  jsStreamInfo* si = nullptr;
  int64_t n = -1;
  if (js_GetStreamInfo(&si, js, stream, nullptr, nullptr) == NATS_OK) {
    n = static_cast<int64_t>(si->State.Msgs);
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return n;
}

// Stores `values` on `subject` through a durable export of a SyncTopic, and
// checks that every one was stored.
template <class T>
void StoreAll(const nats::Connection& conn, const std::string& subject,
              const std::vector<T>& values, nats::Codec<T> codec,
              nats::DurableExportOptions o = {}) {
  auto topic = NewSyncTopic<T>();
  auto [exp, err] = nats::NewDurableExport(conn, *topic, subject, std::move(codec), std::move(o));
  ASSERT_FALSE(err) << err.message();
  for (const T& v : values) ASSERT_FALSE(topic->Publish(v));
  topic.reset();
  ASSERT_TRUE(ClosedWithin(exp.Done()));
  Error result = exp.Wait();
  ASSERT_FALSE(result) << result.message();
}

// What an import's topic delivered, in delivery order, and whether it has
// closed; shared with the subscriber, which may outlive a failed test.
template <class T>
struct Sink {
  std::mutex mu;
  std::vector<T> values;
  std::atomic<bool> closed{false};
  std::atomic<bool> lateDelivery{false};
  std::size_t size() {
    std::lock_guard lock(mu);
    return values.size();
  }
  std::vector<T> snapshot() {
    std::lock_guard lock(mu);
    return values;
  }
  // A subscriber that appends to this sink.
  static Subscriber<T> Into(const std::shared_ptr<Sink>& sink) {
    return [sink](T v) {
      if (sink->closed.load()) sink->lateDelivery.store(true);
      std::lock_guard lock(sink->mu);
      sink->values.push_back(std::move(v));
      return true;
    };
  }
};

// Reads `stream` through durable consumer `durable` in this process until
// `count` values arrived, then drains; the values in delivery order. `io`
// may carry an error hook and consumer settings; its first subscriber and
// an onClose are added here.
inline std::vector<uint64_t> ReadStream(const nats::Connection& conn, const std::string& stream,
                                        const std::string& durable, uint64_t count,
                                        nats::DurableImportStats* stats = nullptr,
                                        nats::DurableImportOptions<uint64_t> io = {}) {
  auto sink = std::make_shared<Sink<uint64_t>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  io.topic.push_back(WithOnClose([sink] { sink->closed.store(true); }));
  io.subscribers.insert(io.subscribers.begin(), Sink<uint64_t>::Into(sink));
  auto [imp, err] = nats::NewDurableImport<uint64_t>(conn, ctx, stream, durable,
                                                     nats::TrivialCodec<uint64_t>(), io);
  EXPECT_FALSE(err) << err.message();
  if (err) return {};
  EXPECT_TRUE(Reaches([&] { return static_cast<uint64_t>(sink->size()); }, count));
  cancel();
  EXPECT_TRUE(ClosedWithin(imp.Ended()));
  EXPECT_TRUE(Eventually([&] { return sink->closed.load(); }));
  if (stats) *stats = imp.Stats();
  return sink->snapshot();
}

}  // namespace tavrin::tests
