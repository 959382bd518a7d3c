// A user's program over tavrin, built by tools/package-test with strict
// warnings as errors: it uses both topics, the feed and the kit (so their
// templates are instantiated under those warnings too), and exits 0 only when
// they behave. all_headers.cpp, generated, includes every public header.
#include <tavrin/async.hpp>
#include <tavrin/kit.hpp>
#include <tavrin/sync.hpp>
#include <tavrin/version.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

// The version this consumer asks for (WANT_MAJOR.WANT_MINOR, from its
// CMakeLists): the same major version, at least the minor one.
#if TAVRIN_VERSION_MAJOR != WANT_MAJOR || TAVRIN_VERSION_MINOR < WANT_MINOR
#error "tavrin/version.hpp does not give the version this consumer asks for"
#endif
static_assert(TAVRIN_VERSION ==
              TAVRIN_VERSION_MAJOR * 10000 + TAVRIN_VERSION_MINOR * 100 + TAVRIN_VERSION_PATCH);
// Built at a standard newer than C++20 by choice (NEWER_THAN_CXX20): tavrin
// must have left it in force.
#if defined(NEWER_THAN_CXX20)
static_assert(__cplusplus > 202002L, "the consumer's newer standard was replaced");
#endif

int AllHeaders();
int LenientUse(int unused);

namespace {

namespace kit = tavrin::kit;

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

void Errors() {
  const kit::Error base = kit::New("disk full");
  const kit::Error err = kit::Errorf("saving %s: %w", std::string("notes"), base);
  Check(err.message() == "saving notes: disk full", "Errorf formats its message");
  Check(kit::Is(err, base), "Is finds the wrapped error");
  Check(!kit::Is(err, kit::New("disk full")), "Is compares identity, not text");
  Check(!kit::Is(base, err), "Is does not look outward");
  std::ostringstream out;
  out << err << '|' << kit::Errorf("closing: %w", kit::Error());
  Check(out.str() == "saving notes: disk full|closing", "an Error streams its message");
  Check(kit::Errorf("op: %w", kit::ErrCanceled).code() == std::errc::operation_canceled,
        "a wrapped cancellation compares equal to std::errc::operation_canceled");
  Check(err.code() == kit::Errc::unspecified, "an error without a kind is unspecified");
}

void Sync() {
  auto topic = tavrin::NewSyncTopic<int16_t>();
  int sum = 0;
  Check(!topic->Subscribe([&sum](int16_t v) {
    sum += v;
    return true;
  }),
        "SyncTopic Subscribe");
  Check(!topic->Subscribe([](int16_t v) { return v < 2; }), "SyncTopic Subscribe");
  for (int16_t i = 1; i <= 3; ++i) Check(!topic->Publish(i), "SyncTopic Publish");
  Check(sum == 6, "SyncTopic delivers every message");
  // The README's other two forms: shared, and a plain value.
  std::shared_ptr<tavrin::SyncTopic<int16_t>> shared = tavrin::NewSyncTopic<int16_t>();
  tavrin::SyncTopic<int16_t> value;
  Check(!shared->Publish(1) && !value.Publish(1), "SyncTopic shared and as a value");
}

void Async() {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto ready = kit::Channel<kit::Empty>::Make(1);
  auto drained = kit::Channel<kit::Empty>::Make(1);
  auto topic = tavrin::NewAsyncTopic<uint8_t>(
      ctx, tavrin::WithOnSubscribe([ready](int64_t) { (void)ready.Send({}); }),
      tavrin::WithOnClose([drained] { (void)drained.Send({}); }));
  auto feed = topic->Feed();
  (void)ready.Recv();
  kit::WaitGroup wg;
  wg.Add(1);
  kit::Go([topic = topic, &wg] {
    for (uint8_t i = 0; i < 5; ++i) (void)topic->Publish(i);
    wg.Done();
  });
  unsigned sum = 0;
  for (uint8_t v : feed) {
    sum += v;
    if (v == 4) break;
  }
  wg.Wait();
  cancel();
  (void)drained.Recv();
  Check(sum == 10, "AsyncTopic delivers in publishing order through a feed");
  Check(kit::Is(topic->Publish(6), tavrin::ErrTopicClosed), "a closed AsyncTopic refuses");
}

void Kit() {
  auto values = kit::Channel<std::size_t>::Make(2);
  Check(!values.Send(std::size_t{7}), "Channel Send");
  kit::Timer t = kit::NewTimer(std::chrono::hours(1));
  std::optional<std::size_t> got;
  const std::size_t which =
      kit::Select(kit::OnRecv(values, [&](std::optional<std::size_t> v) { got = v; }),
                  kit::OnRecv(t.C(), [](auto) {}));
  t.Stop();
  Check(which == 0 && got == std::size_t{7}, "Select takes the ready receive");
  Check(!values.Close() && !values.Recv().has_value(), "a closed channel reports closed");

  // The multi-way wait's other forms: a send case beside a nil channel, and
  // the continuation form over one channel named by two cases.
  auto pipe = kit::Channel<std::string>::Make(1);
  kit::Error sent = kit::New("not sent");
  const std::size_t sender =
      kit::Select(kit::OnRecv(kit::Channel<int>{}),
                  kit::OnSend(pipe, std::string("x"), [&](kit::Error e) { sent = std::move(e); }));
  Check(sender == 1 && !sent, "Select sends where there is room, never on a nil channel");
  std::optional<std::string> taken;
  std::size_t fired = 2;
  kit::SelectAsync([&](std::size_t i) { fired = i; },
                   kit::OnRecv(pipe, [&](std::optional<std::string> v) { taken = std::move(v); }),
                   kit::OnRecv(pipe));
  Check(fired < 2 && (fired == 1 || taken == std::string("x")) && pipe.Len() == 0,
        "SelectAsync over one channel named twice takes its value at once");

  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), std::chrono::milliseconds(1));
  (void)ctx.Done().Recv();
  Check(kit::Is(ctx.Err(), kit::ErrDeadlineExceeded), "a timeout context ends at its deadline");
  cancel();

  kit::RWLock mu;
  int shared = 0;
  mu.lock();
  ++shared;
  mu.unlock();
  mu.lock_shared();
  Check(shared == 1, "RWLock");
  mu.unlock_shared();
}

}  // namespace

int main() {
  Errors();
  Sync();
  Async();
  Kit();
  Check(AllHeaders() == HEADER_COUNT && HEADER_COUNT > 10, "every public header was included");
  Check(LenientUse(0) == 0, "a file built without warning options");
  if (failures == 0) std::printf("consumer: ok (tavrin %s)\n", TAVRIN_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}
