// Case and benchmark handles: a thin layer over GoogleTest and Google Benchmark
// that lets self-check cases and benchmark families be plain functions of a
// handle, run from a table.
//
//   void TestCounter(tavrin::testing::T t) {
//     auto counter = std::make_shared<Counter>();
//     t.Cleanup([counter] { counter->Close(); });  // runs once the case is over
//     t.Run("starts at zero", [&](tavrin::testing::T st) {
//       if (counter->Value() != 0) st.Fatalf("expected 0 but got %d", counter->Value());
//     });
//     tavrin::testing::check::Equal(t, 0, counter->Value());  // check.hpp
//   }
//
//   void BenchmarkCounter(tavrin::testing::B b) {
//     b.Run("add", [](tavrin::testing::B b) {
//       Counter c;
//       b.ResetTimer();
//       for (int64_t i = 0; i < b.N(); ++i) c.Add(1);
//     });
//   }
//
//   const tavrin::testing::Case kCases[] = {{"TestCounter", TestCounter}};
//   const tavrin::testing::Benchmark kBenchmarks[] = {{"BenchmarkCounter", BenchmarkCounter}};
//   int main(int argc, char** argv) {
//     return tavrin::testing::RunMain(argc, argv, kCases, kBenchmarks);
//   }
//
// A handle (T for a case, B for a benchmark, TB for either) is a cheap copy of
// a shared pointer to the state of one run. Any thread may record a failure
// through it at any time:
//   - while the run is going on, the failure belongs to that run (a GoogleTest
//     failure of the case, or an error of the benchmark);
//   - once the run has ended, the failure is written to stderr as a late
//     failure of the run it belongs to, and touches nothing else.
// A fail-now (Fatalf, a stopping check) records, then throws FailNowExit, a
// kit::TaskExit: on the case's own thread the runner catches it and ends the
// case (scoped exits and cleanups run); in a kit::Go task it ends that task
// quietly. Do not swallow it with catch (...).
//
// Run(name, fn) returns only when `fn` has finished, so `fn` may capture the
// caller's locals by reference. Cleanups run after the whole function has
// returned, so they must capture by value. A task started with kit::Go that
// outlives its case only produces late failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>

#include "tavrin/kit/error.hpp"
#include "tavrin/kit/task.hpp"

namespace benchmark::internal {
class Benchmark;
}

namespace tavrin::testing {

namespace internal {
class Core;
struct Access;
}  // namespace internal

// Format: a printf-style format string together with the place it was written.
// It converts implicitly from a string literal, so `t.Errorf("got %d", n)`
// records the caller's file and line without a macro. Thread-safe (a value).
struct Format {
  // Format(text) captures `text` (not copied: it must outlive the call it is
  // passed to, as a literal does) and the caller's location.
  Format(const char* text,  // NOLINT(google-explicit-constructor): on purpose
         std::source_location where = std::source_location::current()) noexcept
      : text(text), where(where) {}

  const char* text;
  std::source_location where;
};

// FailNowExit: the exception a fail-now throws once the failure is recorded.
// Derived from kit::TaskExit, so a task it escapes ends quietly. `origin` is
// the run whose handle was used; runners use it to end the right case.
struct FailNowExit : kit::TaskExit {
  explicit FailNowExit(std::shared_ptr<const internal::Core> origin) noexcept
      : origin(std::move(origin)) {}
  std::shared_ptr<const internal::Core> origin;
};

class TB;

// HelperGuard: while it lives, failures recorded through its handle on the
// thread that made it are reported at the location given to TB::Helper. When
// guards nest (a helper calls a helper), the outermost wins: it is the first
// location outside every helper. Neither copyable nor movable; bind it to a
// local (`auto h = t.Helper(loc);`). Belongs to the thread that made it.
class [[nodiscard]] HelperGuard {
 public:
  HelperGuard(const HelperGuard&) = delete;
  HelperGuard& operator=(const HelperGuard&) = delete;

  // ~HelperGuard ends the marking. Guards of one thread end in reverse order
  // of creation, as locals do.
  ~HelperGuard();

 private:
  friend class TB;
  HelperGuard(const internal::Core* core, std::source_location caller);
};

// TB: what case and benchmark handles share. Helpers that accept either kind
// take `const TB&`. Every member may be called from any thread unless its
// comment says otherwise.
class TB {
 public:
  // Errorf records a failure with the printf-style message (kit::Error and
  // std::string arguments print as text) and returns: the run goes on.
  // Thread-safe.
  template <class... A>
  void Errorf(Format format, const A&... args) const {
    ReportError(format.where, kit::internal::format(format.text, args...));
  }

  // Fatalf records a failure with the message, then ends the calling case or
  // task at once by throwing FailNowExit (see the file comment). Never
  // returns. Thread-safe.
  template <class... A>
  [[noreturn]] void Fatalf(Format format, const A&... args) const {
    ReportFatal(format.where, kit::internal::format(format.text, args...));
  }

  // ReportError records `message` as a failure at `where` (or at the active
  // helper's caller) and returns. The building block of recording checks.
  // Thread-safe.
  void ReportError(std::source_location where, const std::string& message) const;

  // ReportFatal records like ReportError, then throws FailNowExit. The
  // building block of stopping checks. Thread-safe.
  [[noreturn]] void ReportFatal(std::source_location where, const std::string& message) const;

  // Failed reports whether a failure was recorded for this run or for one of
  // its sub-cases. Thread-safe.
  bool Failed() const;

  // Name returns the run's full name: "TestX", "TestX/sub-case",
  // "BenchmarkX/row". Thread-safe.
  const std::string& Name() const;

  // Cleanup registers `fn` to run when the run is over, after its sub-cases,
  // on the run's own thread; cleanups run last-registered first. A cleanup may
  // register more cleanups, record failures or fail-now (which ends only that
  // cleanup). Registering after the run ended is reported as a late failure
  // and `fn` is dropped. Thread-safe.
  // Cleanups run after the case (or benchmark) function has returned, when
  // its locals are gone: capture what they use by value (handles, shared
  // pointers), never the function's locals by reference.
  void Cleanup(std::function<void()> fn,
               std::source_location where = std::source_location::current()) const;

  // Helper marks the calling function as a helper: while the returned guard
  // lives, failures recorded through this handle on this thread are reported
  // at `caller`, the helper's own call site. A helper takes
  // `std::source_location loc = std::source_location::current()` as its last
  // parameter and passes it here. Belongs to the calling thread.
  HelperGuard Helper(std::source_location caller) const;

 protected:
  explicit TB(std::shared_ptr<internal::Core> core) noexcept : core_(std::move(core)) {}

  std::shared_ptr<internal::Core> core_;
};

// T: the handle of a case. Cheap to copy; valid as long as anyone holds it.
class T : public TB {
 public:
  // Run runs `fn` as a sub-case named `name` (full name "Parent/name") with a
  // handle of its own, and returns once it has finished, its cleanups
  // included. A fail-now inside ends only the sub-case; its failures also
  // fail this case, and their messages start with the sub-case's full name.
  // Returns whether the sub-case passed. A fail-now made through this (the
  // enclosing) handle inside `fn` ends the sub-case, then this case too.
  // Calling Run on a run that has ended reports a late failure and returns
  // false without running `fn`.
  // Thread-safe; the sub-case runs on the calling thread.
  bool Run(std::string name, const std::function<void(T)>& fn,
           std::source_location where = std::source_location::current()) const;

 private:
  friend struct internal::Access;
  using TB::TB;
};

// Configure: a tweak applied to a benchmark as it is registered, e.g.
// `[](benchmark::internal::Benchmark* bm) { bm->Iterations(1000); }`.
using Configure = std::function<void(benchmark::internal::Benchmark*)>;

// B: the handle of a benchmark. A benchmark family function runs
//   - once when the benchmarks are registered: each Run(name, fn) registers
//     the benchmark "Family/name" (in call order) and runs nothing; N() is 0
//     and the timer calls do nothing;
//   - again each time Google Benchmark runs one of its rows: Run then runs
//     only that row (the others are skipped), so row tables may live on the
//     family function's stack and row functions may capture them by
//     reference. The rows it registers must be the same each time.
// A family that registers no row is itself one benchmark, "Family".
// A row function is called afresh for each batch of N() iterations, with a
// handle of its own whose timer is running; only the time it is running
// counts. Its cleanups run after it returns, untimed. A failure recorded while
// a row runs ends that benchmark with Google Benchmark's error (its message
// carries the failures) and makes RunMain return 1.
// Reports and --benchmark_filter see the full name Google Benchmark builds:
// "Family/name/manual_time", with "/iterations:N" before it when capped.
class B : public TB {
 public:
  // N returns the number of iterations this call must do (0 in a family
  // function). Thread-safe.
  int64_t N() const;

  // ResetTimer discards the time measured so far; a running timer goes on
  // running. Call it from the benchmark's own thread.
  void ResetTimer() const;

  // StopTimer stops the timer; the time so far is kept. Idempotent. Call it
  // from the benchmark's own thread.
  void StopTimer() const;

  // StartTimer starts a stopped timer again. Idempotent. Call it from the
  // benchmark's own thread.
  void StartTimer() const;

  // Run declares the row "Family/name" with function `fn` (see the class
  // comment); `configure` tweaks its registration (iteration caps, ...).
  // Returns false when the row ran and failed or could not be run, true
  // otherwise. Only a family function may call it: inside a row it records a
  // failure and returns false. Call it from the family's own thread.
  bool Run(std::string name, const std::function<void(B)>& fn, const Configure& configure = {},
           std::source_location where = std::source_location::current()) const;

 private:
  friend struct internal::Access;
  using TB::TB;
};

// Case: one row of the case table. `name` is the GoogleTest test name, kept
// exactly (underscores included); the suite is "tavrin".
struct Case {
  const char* name;
  void (*fn)(T);
};

// Benchmark: one row of the benchmark table. `configure`, when set, tweaks
// every benchmark registered from the family, before a row's own tweak.
struct Benchmark {
  const char* name;
  void (*fn)(B);
  void (*configure)(benchmark::internal::Benchmark*) = nullptr;
};

// RunMain is the whole self-check program: it registers the cases (suite
// "tavrin", table order), lets GoogleTest and Google Benchmark parse their own
// options out of the command line (any argument left over is an error), runs
// the selected cases, then, only when --benchmark_filter was given, registers
// the benchmark families (table order) and runs the selected benchmarks.
// Returns 0 exactly when every selected case passed and no benchmark reported
// an error; 1 otherwise, and 2 for unrecognised arguments. Call it once, from
// main.
int RunMain(int argc, char** argv, std::span<const Case> cases,
            std::span<const Benchmark> benchmarks);

// RegisterBenchmarks registers `families` (table order) with Google
// Benchmark as RunMain does, for a program with its own benchmark main (the
// perf suite runs the self-check's delivery families beside its floors).
// Call it before benchmark::RunSpecifiedBenchmarks, from main's thread.
void RegisterBenchmarks(std::span<const Benchmark> families);

// RecordImportPath records `path` ("host/owner/name") to be reported as
// "import_path": an attribute of <testsuites> in GoogleTest's XML report and
// a context entry of Google Benchmark's report. Safe to call before main,
// from a static initialiser; RunMain applies it. Not thread-safe: call it
// before RunMain.
void RecordImportPath(const char* path);

namespace internal {

// RunCase runs `fn` as the case `name` the way the case table's runner does,
// recording into the GoogleTest test that is running now, and returns whether
// it passed. Exposed so tests can observe a run.
bool RunCase(const char* name, const std::function<void(T)>& fn);

// BatchResult: the outcome of one call of a benchmark function.
struct BatchResult {
  double seconds = 0;   // time the timer was running
  bool failed = false;  // a failure was recorded
  std::string message;  // the failures, "file:line: text", joined by "; "
};

// RunBatch calls `fn` once as the benchmark `name` with N() == n, timing it
// with `clock` (nanoseconds), and returns the outcome; cleanups run after the
// timer stopped. Exposed so tests can drive it with a fake clock.
BatchResult RunBatch(const std::string& name, const std::function<void(B)>& fn, int64_t n,
                     const std::function<int64_t()>& clock);

}  // namespace internal

}  // namespace tavrin::testing
