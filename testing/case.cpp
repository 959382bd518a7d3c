// Runners behind the case and benchmark handles (see case.hpp).
//
// Every handle points at a Core: one case, sub-case, benchmark call or family
// pass. Cores of one top-level run (a case with its sub-cases, or one
// benchmark call) share a Scope: its mutex guards every Core field that
// changes, and its `ended` flag says whether the run is over. A failure is
// delivered (to GoogleTest, or to the benchmark's error list) only under that
// mutex while `ended` is false, and the runner sets `ended` under the same
// mutex before it returns to its framework: so a failure from another thread
// either lands in its own run while that run is still current, or finds the
// run over and goes to stderr as a late failure. It never reaches a run that
// comes later.
#include "testing/case.hpp"

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

namespace internal {

class Scope {
 public:
  virtual ~Scope() = default;

  // deliver hands one failure to the framework. Called under `mu` while
  // `ended` is false.
  virtual void deliver(bool fatal, std::source_location where, const std::string& text) = 0;

  std::mutex mu;
  bool ended = false;  // guarded by mu
};

class Core {
 public:
  Core(std::shared_ptr<Scope> scope, std::shared_ptr<Core> parent, std::string name)
      : scope(std::move(scope)), parent(std::move(parent)), name(std::move(name)) {}
  virtual ~Core() = default;

  const std::shared_ptr<Scope> scope;
  const std::shared_ptr<Core> parent;
  const std::string name;

  // Guarded by scope->mu.
  bool ended = false;
  bool failed = false;
  std::vector<std::function<void()>> cleanups;
};

struct Access {
  static T makeT(std::shared_ptr<Core> core) { return T(std::move(core)); }
  static B makeB(std::shared_ptr<Core> core) { return B(std::move(core)); }
};

namespace {

// "file:line: " for a known location, "" otherwise.
std::string place(std::source_location where) {
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') return std::string();
  return std::string(file) + ":" + std::to_string(where.line()) + ": ";
}

// Helper guards of the calling thread, outermost first.
struct HelperEntry {
  const Core* core;
  std::source_location caller;
};
std::vector<HelperEntry>& helperStack() {
  thread_local std::vector<HelperEntry> stack;
  return stack;
}

void reportLate(const std::string& name, std::source_location where, const std::string& message) {
  std::string line =
      "tavrin: late failure in " + name + " (after it ended): " + place(where) + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// record delivers one failure recorded through `core`'s handle, or reports it
// as late. Never throws.
void record(const std::shared_ptr<Core>& core, bool fatal, std::source_location where,
            const std::string& message) {
  for (const HelperEntry& e : helperStack()) {
    if (e.core == core.get()) {
      where = e.caller;
      break;
    }
  }
  std::unique_lock lock(core->scope->mu);
  if (core->scope->ended) {
    lock.unlock();
    reportLate(core->name, where, message);
    return;
  }
  for (Core* c = core.get(); c != nullptr; c = c->parent.get()) c->failed = true;
  std::string text;
  if (core->ended) {
    // A sub-case that is over, inside a case that is not.
    text = "late failure in " + core->name + " (after it ended): " + message;
  } else if (core->parent) {
    text = core->name + ": " + message;
  } else {
    text = message;
  }
  core->scope->deliver(fatal, where, text);
}

namespace {

enum class Relation { kSelfOrDescendant, kAncestor, kForeign };

Relation relation(const Core* self, const Core* origin) {
  for (const Core* c = origin; c != nullptr; c = c->parent.get()) {
    if (c == self) return Relation::kSelfOrDescendant;
  }
  for (const Core* c = self->parent.get(); c != nullptr; c = c->parent.get()) {
    if (c == origin) return Relation::kAncestor;
  }
  return Relation::kForeign;
}

// guarded runs `fn` on `core`'s own thread. A fail-now made through `core`
// (or a sub-case of it) ends `fn` quietly: it is recorded already. One made
// through an enclosing case is kept in `ancestorExit`, to be rethrown once
// `core` is over. Anything else that escapes is recorded as a failure.
void guarded(const std::shared_ptr<Core>& core, const std::function<void()>& fn,
             std::exception_ptr& ancestorExit) {
  try {
    fn();
  } catch (const FailNowExit& e) {
    switch (relation(core.get(), e.origin.get())) {
      case Relation::kSelfOrDescendant:
        break;
      case Relation::kAncestor:
        if (!ancestorExit) ancestorExit = std::current_exception();
        break;
      case Relation::kForeign:
        record(core, true, {}, "ended by a fail-now made through the handle of " + e.origin->name);
        break;
    }
  } catch (const kit::TaskExit&) {
    record(core, true, {}, "ended by a task exit with no failure recorded");
  } catch (const std::exception& e) {
    record(core, true, {}, std::string("uncaught exception: ") + e.what());
  } catch (...) {
    record(core, true, {}, "uncaught exception of an unknown type");
  }
}

// runBody runs `body`, then `core`'s cleanups (last registered first, those
// registered meanwhile included), then marks `core` ended, and its scope too
// when `endScope`. A fail-now of an enclosing case is rethrown at the end.
void runBody(const std::shared_ptr<Core>& core, const std::function<void()>& body, bool endScope) {
  std::exception_ptr ancestorExit;
  guarded(core, body, ancestorExit);
  for (;;) {
    std::function<void()> cleanup;
    {
      std::lock_guard lock(core->scope->mu);
      if (core->cleanups.empty()) {
        core->ended = true;
        if (endScope) core->scope->ended = true;
        break;
      }
      cleanup = std::move(core->cleanups.back());
      core->cleanups.pop_back();
    }
    guarded(core, cleanup, ancestorExit);
  }
  if (ancestorExit) std::rethrow_exception(ancestorExit);
}

// ---- cases ----

// CaseScope delivers into the GoogleTest test that is running now.
class CaseScope final : public Scope {
 public:
  void deliver(bool fatal, std::source_location where, const std::string& text) override {
    const char* file = where.file_name();
    int line = static_cast<int>(where.line());
    if (file != nullptr && *file == '\0') file = nullptr;
    if (file == nullptr) line = -1;
    ::testing::internal::AssertHelper(fatal ? ::testing::TestPartResult::kFatalFailure
                                            : ::testing::TestPartResult::kNonFatalFailure,
                                      file, line, text.c_str()) = ::testing::Message();
  }
};

class CaseTest final : public ::testing::Test {
 public:
  CaseTest(const char* name, void (*fn)(T)) : name_(name), fn_(fn) {}
  void TestBody() override { RunCase(name_, fn_); }

 private:
  const char* name_;
  void (*fn_)(T);
};

// ---- benchmarks ----

std::atomic<bool> benchmarkFailed{false};

class BenchScope final : public Scope {
 public:
  void deliver(bool, std::source_location where, const std::string& text) override {
    messages.push_back(place(where) + text);
  }

  // joined returns the failures so far, "; "-separated.
  std::string joined() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& m : messages) {
      if (!out.empty()) out += "; ";
      out += m;
    }
    return out;
  }

  std::vector<std::string> messages;  // guarded by mu
};

enum class Mode {
  kRegister,  // a family function at registration: Run registers rows
  kSelect,    // a family function run for one row: Run runs only that row
  kMeasure,   // a row (or leaf family) function timing one batch
};

// BenchCore: a benchmark handle's state. Apart from Core's fields, it is used
// only by the benchmark's own thread.
class BenchCore final : public Core {
 public:
  BenchCore(std::shared_ptr<Scope> scope, std::string name, Mode mode)
      : Core(std::move(scope), nullptr, std::move(name)), mode(mode) {}

  const Mode mode;

  // kMeasure.
  int64_t n = 0;
  std::function<int64_t()> clock;
  bool running = false;
  int64_t start = 0;
  int64_t elapsed = 0;

  void stop() {
    if (!running) return;
    elapsed += clock() - start;
    running = false;
  }

  // kRegister and kSelect.
  void (*family)(B) = nullptr;
  void (*familyConfigure)(benchmark::internal::Benchmark*) = nullptr;
  int rows = 0;  // Run calls so far

  // kSelect.
  int target = -1;
  std::string targetName;
  benchmark::State* state = nullptr;
  bool found = false;
};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void skip(benchmark::State& state, const std::string& message) {
  benchmarkFailed.store(true, std::memory_order_relaxed);
  if (!state.error_occurred()) state.SkipWithError(message.c_str());
}

// measure runs Google Benchmark's loop for one benchmark: each batch calls
// `fn` afresh with N() == the batch size and reports the time its timer ran.
bool measure(benchmark::State& state, const std::string& name, const std::function<void(B)>& fn) {
  bool ok = true;
  while (state.KeepRunningBatch(state.max_iterations)) {
    BatchResult r = RunBatch(name, fn, state.max_iterations, &steadyNanos);
    state.SetIterationTime(r.seconds);
    if (r.failed) {
      ok = false;
      skip(state, r.message);
    }
  }
  return ok;
}

// runRow runs row `index` ("rowName") of `family` by running the family
// function in select mode.
void runRow(benchmark::State& state, void (*family)(B), const std::string& familyName, int index,
            const std::string& rowName) {
  auto scope = std::make_shared<BenchScope>();
  auto core = std::make_shared<BenchCore>(scope, familyName, Mode::kSelect);
  core->family = family;
  core->target = index;
  core->targetName = rowName;
  core->state = &state;
  runBody(
      core, [&] { family(Access::makeB(core)); }, true);
  std::string failures = scope->joined();
  if (!failures.empty()) {
    skip(state, familyName + ": " + failures);
  } else if (!core->found) {
    skip(state, familyName + " did not declare its row \"" + rowName + "\" this time");
  }
}

void applyConfigure(benchmark::internal::Benchmark* bm,
                    void (*familyConfigure)(benchmark::internal::Benchmark*),
                    const Configure& configure) {
  bm->UseManualTime();
  if (familyConfigure != nullptr) familyConfigure(bm);
  if (configure) configure(bm);
}

void registerFamilies(std::span<const Benchmark> families) {
  for (const Benchmark& f : families) {
    auto scope = std::make_shared<BenchScope>();
    auto core = std::make_shared<BenchCore>(scope, f.name, Mode::kRegister);
    core->family = f.fn;
    core->familyConfigure = f.configure;
    runBody(
        core, [&] { f.fn(Access::makeB(core)); }, true);
    std::string failures = scope->joined();
    if (!failures.empty()) {
      benchmarkFailed.store(true, std::memory_order_relaxed);
      std::string line =
          "tavrin: registering " + std::string(f.name) + " failed: " + failures + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    if (core->rows > 0) continue;
    // No rows: the family function is itself the benchmark.
    std::string name = f.name;
    auto* bm = benchmark::RegisterBenchmark(name.c_str(), [fn = f.fn, name](benchmark::State& st) {
      measure(st, name, [fn](B b) { fn(std::move(b)); });
    });
    applyConfigure(bm, f.configure, {});
  }
}

std::string& importPath() {
  static std::string path;
  return path;
}

}  // namespace

bool RunCase(const char* name, const std::function<void(T)>& fn) {
  auto scope = std::make_shared<CaseScope>();
  auto core = std::make_shared<Core>(scope, nullptr, name);
  runBody(
      core, [&] { fn(Access::makeT(core)); }, true);
  std::lock_guard lock(scope->mu);
  return !core->failed;
}

BatchResult RunBatch(const std::string& name, const std::function<void(B)>& fn, int64_t n,
                     const std::function<int64_t()>& clock) {
  auto scope = std::make_shared<BenchScope>();
  auto core = std::make_shared<BenchCore>(scope, name, Mode::kMeasure);
  core->n = n;
  core->clock = clock;
  core->start = clock();
  core->running = true;
  runBody(
      core,
      [&] {
        // The timer stops when the function returns or unwinds, before any
        // cleanup runs.
        struct StopTimer {
          BenchCore& core;
          ~StopTimer() { core.stop(); }
        } stopTimer{*core};
        fn(Access::makeB(core));
      },
      true);
  BatchResult result;
  result.seconds = static_cast<double>(core->elapsed) / 1e9;
  result.message = scope->joined();
  std::lock_guard lock(scope->mu);
  result.failed = core->failed;
  return result;
}

}  // namespace internal

// ---- HelperGuard ----

HelperGuard::HelperGuard(const internal::Core* core, std::source_location caller) {
  internal::helperStack().push_back({core, caller});
}

HelperGuard::~HelperGuard() { internal::helperStack().pop_back(); }

// ---- TB ----

void TB::ReportError(std::source_location where, const std::string& message) const {
  internal::record(core_, false, where, message);
}

void TB::ReportFatal(std::source_location where, const std::string& message) const {
  internal::record(core_, true, where, message);
  throw FailNowExit(core_);
}

bool TB::Failed() const {
  std::lock_guard lock(core_->scope->mu);
  return core_->failed;
}

const std::string& TB::Name() const { return core_->name; }

void TB::Cleanup(std::function<void()> fn, std::source_location where) const {
  {
    std::lock_guard lock(core_->scope->mu);
    if (!core_->ended && !core_->scope->ended) {
      core_->cleanups.push_back(std::move(fn));
      return;
    }
  }
  internal::record(core_, false, where,
                   "Cleanup called after the run ended; the cleanup was dropped");
}

HelperGuard TB::Helper(std::source_location caller) const {
  return HelperGuard(core_.get(), caller);
}

// ---- T ----

bool T::Run(std::string name, const std::function<void(T)>& fn, std::source_location where) const {
  {
    std::unique_lock lock(core_->scope->mu);
    if (core_->ended || core_->scope->ended) {
      lock.unlock();
      internal::record(core_, false, where,
                       "Run(\"" + name + "\") called after the case ended; not run");
      return false;
    }
  }
  auto sub = std::make_shared<internal::Core>(core_->scope, core_, core_->name + "/" + name);
  internal::runBody(
      sub, [&] { fn(internal::Access::makeT(sub)); }, false);
  std::lock_guard lock(core_->scope->mu);
  return !sub->failed;
}

// ---- B ----

namespace {
internal::BenchCore& bench(const std::shared_ptr<internal::Core>& core) {
  return static_cast<internal::BenchCore&>(*core);
}
}  // namespace

int64_t B::N() const {
  auto& b = bench(core_);
  return b.mode == internal::Mode::kMeasure ? b.n : 0;
}

void B::ResetTimer() const {
  auto& b = bench(core_);
  if (b.mode != internal::Mode::kMeasure) return;
  b.elapsed = 0;
  if (b.running) b.start = b.clock();
}

void B::StopTimer() const {
  auto& b = bench(core_);
  if (b.mode != internal::Mode::kMeasure) return;
  b.stop();
}

void B::StartTimer() const {
  auto& b = bench(core_);
  if (b.mode != internal::Mode::kMeasure || b.running) return;
  b.start = b.clock();
  b.running = true;
}

bool B::Run(std::string name, const std::function<void(B)>& fn, const Configure& configure,
            std::source_location where) const {
  auto& b = bench(core_);
  switch (b.mode) {
    case internal::Mode::kMeasure:
      ReportError(
          where,
          "Run(\"" + name + "\") inside a running benchmark: only a family function declares rows");
      return false;
    case internal::Mode::kRegister: {
      int index = b.rows++;
      std::string full = b.name + "/" + name;
      auto* bm = benchmark::RegisterBenchmark(full.c_str(), [family = b.family, familyName = b.name,
                                                             index, name](benchmark::State& st) {
        internal::runRow(st, family, familyName, index, name);
      });
      internal::applyConfigure(bm, b.familyConfigure, configure);
      return true;
    }
    case internal::Mode::kSelect: {
      int index = b.rows++;
      if (index != b.target) return true;
      if (name != b.targetName) {
        ReportError(where, "row " + std::to_string(index) + " is \"" + name + "\" now but was \"" +
                               b.targetName + "\" when registered");
        return false;
      }
      b.found = true;
      return internal::measure(*b.state, b.name + "/" + name, fn);
    }
  }
  return false;
}

// ---- entry ----

void RecordImportPath(const char* path) { internal::importPath() = path; }

void RegisterBenchmarks(std::span<const Benchmark> families) {
  internal::registerFamilies(families);
}

int RunMain(int argc, char** argv, std::span<const Case> cases,
            std::span<const Benchmark> benchmarks) {
  internal::benchmarkFailed.store(false, std::memory_order_relaxed);
  for (const Case& c : cases) {
    ::testing::RegisterTest("tavrin", c.name, nullptr, nullptr, __FILE__, __LINE__,
                            [name = c.name, fn = c.fn]() -> ::testing::Test* {
                              return new internal::CaseTest(name, fn);
                            });
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) {
    ::benchmark::Shutdown();
    return 2;
  }
  const std::string& path = internal::importPath();
  if (!path.empty()) {
    ::testing::Test::RecordProperty("import_path", path);
    ::benchmark::AddCustomContext("import_path", path);
  }
  const bool casesPassed = RUN_ALL_TESTS() == 0;
  if (!::benchmark::GetBenchmarkFilter().empty()) {
    RegisterBenchmarks(benchmarks);
    ::benchmark::RunSpecifiedBenchmarks();
  }
  ::benchmark::Shutdown();
  return casesPassed && !internal::benchmarkFailed.load(std::memory_order_relaxed) ? 0 : 1;
}

}  // namespace tavrin::testing
