// Tests of the case and benchmark handles: what ends where, where failures
// land (their run, a later run, stderr), cleanup order, check messages and
// locations, benchmark timer arithmetic on a fake clock, and RunMain's exit
// status in a child process.
#include <benchmark/benchmark.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/kit/error.hpp"
#include "tavrin/kit/task.hpp"
#include "testing/case.hpp"
#include "testing/check.hpp"

namespace tt = tavrin::testing;
namespace kit = tavrin::kit;

namespace {

// One GoogleTest part result, copied out so that it outlives the result array local to Observe.
struct Recorded {
  bool fatal;
  // Empty when the failure carries no file name, because Observe turns a null name into "".
  std::string file;
  int line;
  std::string message;
};

struct Outcome {
  bool passed;
  std::vector<Recorded> failures;
};

// Observe runs `fn` as the case `name` and returns whether it passed and the
// failures it recorded, from whichever thread.
Outcome Observe(const char* name, const std::function<void(tt::T)>& fn) {
  ::testing::TestPartResultArray results;
  Outcome out{};
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // The fake reporter lives only for this call. Its destructor puts the real reporters back, so
    // the EXPECTs a test makes on the returned Outcome count against that test.
    out.passed = tt::internal::RunCase(name, fn);
  }
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& r = results.GetTestPartResult(i);
    out.failures.push_back(
        {r.fatally_failed(), r.file_name() ? r.file_name() : "", r.line_number(), r.message()});
  }
  return out;
}

// Signal: one-shot event. Fire notifies under the lock, so the waiter cannot
// return (and destroy the Signal) while Fire still touches it.
class Signal {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a Fire that came before Wait as well as spurious wakeups. fired_ is
    // never reset, so every Wait after the first Fire returns at once.
    cv_.wait(lock, [this] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Runs fn when its scope ends, also when an exception unwinds the scope, which is how the tests
// see that a stopped function was unwound. The destructor is implicitly noexcept, so an fn that
// throws would terminate the process. A copy would run fn a second time.
template <class F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
// Lets ScopeExit x{lambda} deduce F, since the type of a lambda cannot be written out.
template <class F>
ScopeExit(F) -> ScopeExit<F>;

using Strings = std::vector<std::string>;

// ---- cases ----

TEST(CaseHandle, FailNowInSubCaseEndsOnlyThatSubCase) {
  Strings events;
  // These flags start at the opposite of what is expected, so a callback that never runs fails the
  // test too.
  bool firstPassed = true;
  bool secondPassed = false;
  bool parentFailedAfterFirst = false;
  std::string subName;
  int fatalLine = 0;
  Outcome out = Observe("TestParent", [&](tt::T t) {
    firstPassed = t.Run("first sub-case", [&](tt::T st) {
      subName = st.Name();
      ScopeExit unwound{[&] { events.push_back("first unwound"); }};
      st.Cleanup([&] { events.push_back("first cleanup"); });
      // The call under test has to stay on the very next line. A line inserted between the two, or
      // a call wrapped onto several lines, can break the line check at the end.
      fatalLine = __LINE__ + 1;
      // Stopping unwinds this lambda, so the unwound object fires first and the registered cleanup
      // runs after it, although both were set up the other way round from a plain call at the end.
      st.Fatalf("expected %d but got %d", 1, 2);
      events.push_back("first went on");
    });
    // A failed sub-case marks its parent as failed by the time Run returns, but does not stop it:
    // the second sub-case still runs and passes on its own account.
    parentFailedAfterFirst = t.Failed();
    secondPassed = t.Run("second", [&](tt::T) { events.push_back("second ran"); });
    events.push_back("parent went on");
  });

  EXPECT_FALSE(out.passed);
  EXPECT_FALSE(firstPassed);
  EXPECT_TRUE(secondPassed);
  EXPECT_TRUE(parentFailedAfterFirst);
  EXPECT_EQ(subName, "TestParent/first sub-case");
  EXPECT_EQ(events, (Strings{"first unwound", "first cleanup", "second ran", "parent went on"}));
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_TRUE(out.failures[0].fatal);
  // A failure in a sub-case is prefixed with the full slash-separated name. A top-level case's own
  // failures have no such prefix, as "outer stops" in the next test shows.
  EXPECT_EQ(out.failures[0].message, "TestParent/first sub-case: expected 1 but got 2");
  EXPECT_EQ(out.failures[0].file, __FILE__);
  EXPECT_EQ(out.failures[0].line, fatalLine);
}

// The inner function stops the case through the outer handle. The unwinding passes through the
// inner Run, whose cleanup still runs, and goes on to end the outer function, so the outer cleanup
// comes second and the message has no sub-case prefix.
TEST(CaseHandle, FailNowOfTheParentInsideASubCaseEndsTheParent) {
  Strings events;
  Outcome out = Observe("TestOuter", [&](tt::T t) {
    t.Cleanup([&] { events.push_back("outer cleanup"); });
    t.Run("inner", [&](tt::T st) {
      st.Cleanup([&] { events.push_back("inner cleanup"); });
      t.Fatalf("outer stops");
    });
    events.push_back("outer went on");
  });

  EXPECT_FALSE(out.passed);
  EXPECT_EQ(events, (Strings{"inner cleanup", "outer cleanup"}));
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].message, "outer stops");
}

TEST(CaseHandle, StoppingCheckOnAnotherTaskEndsOnlyThatTask) {
  bool wentOnAfterRecording = false;
  bool wentOnAfterStopping = false;
  bool unwound = false;
  bool caseWentOn = false;
  int recordLine = 0;
  int stopLine = 0;
  Outcome out = Observe("TestTasks", [&](tt::T t) {
    Signal done;
    // The task uses locals of this function by reference. That holds only because done.Wait()
    // below keeps the function from returning before the task has fired.
    kit::Go([&, t] {
      // Fire sits in a scope guard because the stopping check below skips the rest of the task. A
      // plain Fire as the last statement would never be reached, and Wait would block for ever.
      ScopeExit exit{[&] {
        unwound = true;
        done.Fire();
      }};
      recordLine = __LINE__ + 1;
      // A default-constructed kit::Error means no error, so this check fails, but it only records
      // and lets the task go on. The formatted text follows the check's own message on a second
      // line.
      tt::check::IsError(t, kit::Error(), "publishing to %s", "a closed topic");
      wentOnAfterRecording = true;
      stopLine = __LINE__ + 1;
      tt::require::NoError(t, kit::New("disk full"), "saving %s", "notes");
      wentOnAfterStopping = true;
    });
    done.Wait();
    caseWentOn = true;
  });

  EXPECT_FALSE(out.passed);
  EXPECT_TRUE(wentOnAfterRecording);
  EXPECT_FALSE(wentOnAfterStopping);
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(caseWentOn);
  ASSERT_EQ(out.failures.size(), 2u);
  EXPECT_FALSE(out.failures[0].fatal);
  EXPECT_EQ(out.failures[0].message, "expected an error, got none\npublishing to a closed topic");
  EXPECT_EQ(out.failures[0].line, recordLine);
  EXPECT_TRUE(out.failures[1].fatal);
  EXPECT_EQ(out.failures[1].message, "unexpected error: disk full\nsaving notes");
  EXPECT_EQ(out.failures[1].line, stopLine);
}

TEST(CaseHandle, LateFailureGoesToStderrAndSparesLaterCases) {
  // optional because a handle exists only once a case has started. The copy stored here is used
  // after its case has ended.
  std::optional<tt::T> early;
  Outcome first = Observe("TestEarly", [&](tt::T t) { early = t; });
  ASSERT_TRUE(first.passed);

  bool lateFatalThrew = false;
  bool taskWentOn = false;
  int errorLine = 0;
  ::testing::internal::CaptureStderr();
  // TestLater exists to be the running case that a stray failure could wrongly land in, so it has
  // to pass with no failures recorded.
  Outcome later = Observe("TestLater", [&](tt::T) {
    errorLine = __LINE__ + 1;
    early->Errorf("late error %d", 7);
    try {
      // Even after its case ended, Fatalf still throws to stop its caller. It is caught here
      // because the exception would otherwise unwind the function of TestLater.
      early->Fatalf("late fatal");
    } catch (const kit::TaskExit&) {
      lateFatalThrew = true;
    }
    Signal done;
    // The same late stop on a task ends just that task. done fires during the unwinding, after the
    // failure was reported, so the captured stderr holds the message by the time Wait returns.
    kit::Go([&] {
      ScopeExit exit{[&] { done.Fire(); }};
      tt::require::NoError(*early, kit::New("disk full"));
      taskWentOn = true;
    });
    done.Wait();
  });
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(later.passed);
  EXPECT_TRUE(later.failures.empty());
  EXPECT_TRUE(lateFatalThrew);
  EXPECT_FALSE(taskWentOn);
  const std::string prefix = "tavrin: late failure in TestEarly (after it ended): ";
  // Fatalf stands two lines below Errorf, hence errorLine + 2. The explicit std::string on the
  // last element gives all three the same type, which the braced list needs to deduce one.
  for (const std::string& want :
       {prefix + __FILE__ + ":" + std::to_string(errorLine) + ": late error 7\n",
        prefix + __FILE__ + ":" + std::to_string(errorLine + 2) + ": late fatal\n",
        std::string("unexpected error: disk full\n")}) {
    EXPECT_NE(err.find(want), std::string::npos) << "want " << want << "in stderr:\n" << err;
  }
}

// A late failure goes to the nearest place that can still take it. The sub-case is over but its
// parent still runs, so the parent records it, with a prefix naming the sub-case, and nothing
// needs to go to stderr.
TEST(CaseHandle, EndedSubCaseHandleFailsTheParentThatStillRuns) {
  bool nestedRan = false;
  bool nestedPassed = true;
  Outcome out = Observe("TestParent", [&](tt::T t) {
    std::optional<tt::T> sub;
    t.Run("done", [&](tt::T st) { sub = st; });
    sub->Errorf("too late %s", "here");
    // Run on an ended handle does not call the function. It returns false and records a failure of
    // its own, the second one below.
    nestedPassed = sub->Run("nested", [&](tt::T) { nestedRan = true; });
  });

  EXPECT_FALSE(out.passed);
  EXPECT_FALSE(nestedRan);
  EXPECT_FALSE(nestedPassed);
  ASSERT_EQ(out.failures.size(), 2u);
  const std::string prefix = "late failure in TestParent/done (after it ended): ";
  EXPECT_EQ(out.failures[0].message, prefix + "too late here");
  EXPECT_EQ(out.failures[1].message,
            prefix + "Run(\"nested\") called after the case ended; not run");
}

TEST(CaseHandle, CleanupsRunLastFirstOnTheCaseThreadAfterSubCases) {
  Strings events;
  std::thread::id caseThread;
  std::thread::id taskCleanupThread;
  Outcome out = Observe("TestCleanups", [&](tt::T t) {
    caseThread = std::this_thread::get_id();
    t.Cleanup([&] { events.push_back("cleanup 1"); });
    t.Run("sub", [&](tt::T st) {
      st.Cleanup([&] { events.push_back("sub cleanup"); });
      events.push_back("sub body");
    });
    Signal registered;
    kit::Go([&, t] {
      // Registered on the task but run later on the case thread, after the task's function may
      // have ended. It therefore refers only to variables of the test body, which outlive the
      // case.
      t.Cleanup([&] {
        taskCleanupThread = std::this_thread::get_id();
        events.push_back("cleanup 2, registered by a task");
      });
      registered.Fire();
    });
    registered.Wait();
    // Cleanups run after the case function returned: capture the handle by value.
    t.Cleanup([&events, t] {
      events.push_back("cleanup 3");
      // A cleanup added while cleanups are running becomes the newest one, so it runs next, ahead
      // of cleanup 2 and cleanup 1.
      t.Cleanup([&] { events.push_back("cleanup added by cleanup 3"); });
      // Stopping inside a cleanup ends that cleanup alone. The failure is recorded and the
      // remaining cleanups still run.
      t.Fatalf("cleanup %d failed", 3);
    });
    t.Fatalf("body stops");
    events.push_back("body went on");
  });

  EXPECT_FALSE(out.passed);
  // The sub-case finishes, cleanup included, before the parent's cleanups start. Those then run
  // newest first: 3, the one 3 added, 2, 1.
  EXPECT_EQ(events, (Strings{"sub body", "sub cleanup", "cleanup 3", "cleanup added by cleanup 3",
                             "cleanup 2, registered by a task", "cleanup 1"}));
  EXPECT_EQ(taskCleanupThread, caseThread);
  ASSERT_EQ(out.failures.size(), 2u);
  EXPECT_EQ(out.failures[0].message, "body stops");
  EXPECT_EQ(out.failures[1].message, "cleanup 3 failed");
}

TEST(CaseHandle, ChecksRecordBothValuesAndTheMessage) {
  struct Row {
    const char* name;
    // Returns what the check returned. The rows built on require::NoError, which gives no result,
    // return true if they get past it.
    std::function<bool(const tt::TB&)> check;
    // True when a failing check ends the case, so that neither wentOn nor held is set.
    bool stops;
    std::string failure;  // "" when the check holds
  };
  // Static so that the lambda with an empty capture list can use it.
  static const std::string kText = "feedback";
  const std::vector<Row> rows = {
      {"Equal, values differ",
       [](const tt::TB& t) {
         return tt::check::Equal(t, int64_t{10}, 7, "expected %d but got %d instead", 10, 7);
       },
       false, "not equal\n  expected: 10\n  actual:   7\nexpected 10 but got 7 instead"},
      {"Equal, same value in different integer types",
       [](const tt::TB& t) { return tt::check::Equal(t, 3, int64_t{3}); }, false, ""},
      {"Equal, -1 is not SIZE_MAX",
       [](const tt::TB& t) {
         // The built-in == would convert -1 to the largest size_t and call the two equal; the
         // check compares the mathematical values. The expected text holds for a 64-bit size_t.
         return tt::check::Equal(t, -1, std::numeric_limits<std::size_t>::max());
       },
       false, "not equal\n  expected: -1\n  actual:   18446744073709551615"},
      {"Equal, C strings compare by text",
       [](const tt::TB& t) {
         // A second buffer with the same text, so the two pointers differ and comparing addresses
         // would fail.
         std::string copy = kText;
         return tt::check::Equal(t, kText.c_str(), copy.c_str());
       },
       false, ""},
      {"Equal, strings differ",
       [](const tt::TB& t) { return tt::check::Equal(t, std::string("abc"), std::string("abd")); },
       false, "not equal\n  expected: \"abc\"\n  actual:   \"abd\""},
      {"Len, too short",
       [](const tt::TB& t) {
         return tt::check::Len(t, std::vector<int>{1, 2, 3}, 10, "missing some feedback values");
       },
       false,
       "wrong length: expected 10, got 3\n  value: { 1, 2, 3 }\nmissing some feedback values"},
      {"Len, right",
       [](const tt::TB& t) {
         return tt::check::Len(t, std::vector<int>{1, 2}, 2);
       },
       false, ""},
      {"IsError, none",
       [](const tt::TB& t) {
         return tt::check::IsError(t, kit::Error(), "publishing to %s", "a closed topic");
       },
       false, "expected an error, got none\npublishing to a closed topic"},
      {"IsError, an error",
       [](const tt::TB& t) { return tt::check::IsError(t, kit::New("closed")); }, false, ""},
      {"NoError, an error",
       [](const tt::TB& t) {
         // %w inserts the wrapped error's text, giving "saving notes: disk full", and the check's
         // own note "round 3" follows on the next line.
         tt::require::NoError(t, kit::Errorf("saving %s: %w", "notes", kit::New("disk full")),
                              "round %d", 3);
         return true;
       },
       true, "unexpected error: saving notes: disk full\nround 3"},
      {"NoError, none",
       [](const tt::TB& t) {
         tt::require::NoError(t, kit::Error());
         return true;
       },
       false, ""},
  };
  for (const Row& row : rows) {
    // No SCOPED_TRACE here: it would become part of the recorded messages.
    bool held = false;
    bool wentOn = false;
    Outcome out = Observe("TestChecks", [&](tt::T t) {
      held = row.check(t);
      wentOn = true;
    });
    const bool holds = row.failure.empty();
    EXPECT_EQ(out.passed, holds) << row.name;
    EXPECT_EQ(wentOn, !row.stops) << row.name;
    // A stopped row never assigned held, so its initial false says nothing about the check.
    if (!row.stops) {
      EXPECT_EQ(held, holds) << row.name;
    }
    if (holds) {
      EXPECT_TRUE(out.failures.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(out.failures.size(), 1u) << row.name;
    EXPECT_EQ(out.failures[0].fatal, row.stops) << row.name;
    EXPECT_EQ(out.failures[0].message, row.failure) << row.name;
    // The location has to be the line in this file that called the check, not one inside the check
    // itself.
    EXPECT_EQ(out.failures[0].file, __FILE__) << row.name;
  }
}

// ExpectPositive is a helper: its failures are reported where it was called.
void ExpectPositive(const tt::TB& t, int v,
                    std::source_location loc = std::source_location::current()) {
  // loc is the caller's line, because a default argument of current() is evaluated at the call.
  // The guard needs a name: an unnamed temporary would be gone at the semicolon, before the check
  // runs.
  auto helper = t.Helper(loc);
  tt::check::Equal(t, true, v > 0, "%d is not positive", v);
}

// ExpectAllPositive is a helper built on a helper.
void ExpectAllPositive(const tt::TB& t, const std::vector<int>& values,
                       std::source_location loc = std::source_location::current()) {
  auto helper = t.Helper(loc);
  // ExpectPositive receives this line as its loc, yet the failure is reported at the caller of
  // ExpectAllPositive, because the outermost guard decides. For {2, -3} only -3 records a failure.
  for (int v : values) ExpectPositive(t, v);
}

TEST(CaseHandle, HelperFailuresNameTheHelpersCaller) {
  int directLine = 0;
  int nestedLine = 0;
  int taskLine = 0;
  int afterLine = 0;
  Outcome out = Observe("TestHelpers", [&](tt::T t) {
    directLine = __LINE__ + 1;
    ExpectPositive(t, -1);
    nestedLine = __LINE__ + 1;
    ExpectAllPositive(t, {2, -3});
    {
      // A guard belongs to its thread: a task's failure keeps its own line.
      auto helper = t.Helper(std::source_location::current());
      Signal done;
      kit::Go([&, t] {
        ScopeExit exit{[&] { done.Fire(); }};
        taskLine = __LINE__ + 1;
        t.Errorf("from a task");
      });
      // Waiting inside the block keeps the guard alive on this thread while the task fails, which
      // is the situation being tested.
      done.Wait();
    }
    // The guard's block has ended, so this failure is reported at its own line again.
    afterLine = __LINE__ + 1;
    t.Errorf("after the helpers");
  });

  ASSERT_EQ(out.failures.size(), 4u);
  EXPECT_EQ(out.failures[0].message,
            "not equal\n  expected: true\n  actual:   false\n-1 is not positive");
  EXPECT_EQ(out.failures[0].line, directLine);
  EXPECT_EQ(out.failures[1].message,
            "not equal\n  expected: true\n  actual:   false\n-3 is not positive");
  EXPECT_EQ(out.failures[1].line, nestedLine);
  EXPECT_EQ(out.failures[2].line, taskLine);
  EXPECT_EQ(out.failures[3].line, afterLine);
  for (const Recorded& r : out.failures) EXPECT_EQ(r.file, __FILE__);
}

// ---- benchmarks ----

TEST(BenchmarkHandle, TimerCountsOnlyWhileRunning) {
  // Each body moves the fake clock by hand. timedNanos is the sum of the steps made while the
  // timer was running, counted from the last ResetTimer.
  struct Row {
    const char* name;
    std::function<void(const tt::B&, int64_t& now)> body;
    int64_t timedNanos;
  };
  const std::vector<Row> rows = {
      {"running from the start", [](const tt::B&, int64_t& now) { now += 5; }, 5},
      {"ResetTimer discards the setup",
       [](const tt::B& b, int64_t& now) {
         now += 100;
         b.ResetTimer();
         now += 7;
       },
       7},
      {"StopTimer stops",
       [](const tt::B& b, int64_t& now) {
         now += 3;
         b.StopTimer();
         now += 50;
       },
       3},
      {"StartTimer resumes",
       [](const tt::B& b, int64_t& now) {
         now += 3;
         b.StopTimer();
         now += 50;
         b.StartTimer();
         now += 4;
       },
       7},
      {"Stop and Start are idempotent",
       [](const tt::B& b, int64_t& now) {
         // Counted steps are 2, 3 and 1, giving 6. The second StartTimer must not restart the
         // measurement, or the 3 before it would be lost.
         now += 2;
         b.StopTimer();
         now += 10;
         b.StopTimer();
         now += 10;
         b.StartTimer();
         now += 3;
         b.StartTimer();
         now += 1;
       },
       6},
      {"ResetTimer while stopped keeps it stopped",
       [](const tt::B& b, int64_t& now) {
         now += 3;
         b.StopTimer();
         // Drops the 3 counted so far without starting the timer, so the 9 is ignored and only the
         // final 2 remains.
         b.ResetTimer();
         now += 9;
         b.StartTimer();
         now += 2;
       },
       2},
      {"cleanups are not timed",
       [](const tt::B& b, int64_t& now) {
         // Runs after the body has returned. If cleanups were timed, the row would give 1006
         // instead of 6.
         b.Cleanup([&now] { now += 1000; });
         now += 6;
       },
       6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The clock starts away from zero, so only a difference of two readings gives the right time.
    int64_t now = 1000000;
    int64_t n = -1;
    tt::internal::BatchResult r = tt::internal::RunBatch(
        "BenchmarkTimer/row",
        [&](tt::B b) {
          // Starts at -1 and becomes 42, the batch size passed below, which also proves that the
          // body ran.
          n = b.N();
          row.body(b, now);
        },
        42, [&now] { return now; });
    EXPECT_FALSE(r.failed) << r.message;
    EXPECT_EQ(n, 42);
    EXPECT_DOUBLE_EQ(r.seconds, static_cast<double>(row.timedNanos) / 1e9);
  }
}

TEST(BenchmarkHandle, FailuresEndTheBatchAndLateOnesGoToStderr) {
  int64_t now = 0;
  bool cleanupRan = false;
  bool wentOn = false;
  int taskLine = 0;
  int fatalLine = 0;
  std::optional<tt::B> saved;
  tt::internal::BatchResult r = tt::internal::RunBatch(
      "BenchmarkBroken/row",
      [&](tt::B b) {
        // Kept so that a failure can be reported after the batch has ended.
        saved = b;
        b.Cleanup([&] { cleanupRan = true; });
        Signal done;
        kit::Go([&, b] {
          ScopeExit exit{[&] { done.Fire(); }};
          taskLine = __LINE__ + 1;
          b.Errorf("from a task %d", 1);
        });
        // Waiting for the task fixes the order of the two failures, which the joined message
        // depends on.
        done.Wait();
        now += 4;
        fatalLine = __LINE__ + 1;
        b.Fatalf("broken %d", 3);
        now += 100;
        wentOn = true;
      },
      1, [&now] { return now; });

  EXPECT_TRUE(r.failed);
  // The batch returns its failures as one string: file, line and message of each, in the order
  // recorded, joined by "; ".
  EXPECT_EQ(r.message, std::string(__FILE__) + ":" + std::to_string(taskLine) +
                           ": from a task 1; " + __FILE__ + ":" + std::to_string(fatalLine) +
                           ": broken 3");
  // The 4 ns before Fatalf still count, while the step of 100 after it is never made.
  EXPECT_DOUBLE_EQ(r.seconds, 4 / 1e9);
  EXPECT_TRUE(cleanupRan);
  EXPECT_FALSE(wentOn);

  ::testing::internal::CaptureStderr();
  saved->Errorf("too late");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tavrin: late failure in BenchmarkBroken/row (after it ended): "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": too late\n"), std::string::npos) << err;
}

// ---- RunMain, in a child process ----

void TestOne_Passes(tt::T t) { tt::check::Equal(t, 1, 1); }
void TestTwo_Passes(tt::T t) {
  t.Run("sub", [](tt::T st) { tt::check::Len(st, std::string("ab"), 2); });
}
void TestTwo_Fails(tt::T t) { t.Errorf("this case fails"); }

void BenchmarkCapped(tt::B b) {
  std::vector<std::string> rows = {"row one"};
  for (const std::string& row : rows) {
    // row refers into a local vector, so the body reads a live string only if it runs before
    // BenchmarkCapped returns. The body checks that along with the iteration count set by
    // Iterations(3).
    b.Run(
        row,
        [&row](tt::B b) {
          if (b.N() != 3 || row != "row one") b.Errorf("N() is %d in %s", int(b.N()), row);
        },
        [](benchmark::internal::Benchmark* bm) { bm->Iterations(3); });
  }
}
// Fails whenever it is run, so the exit status shows whether the filter selected it.
void BenchmarkBroken(tt::B b) {
  b.Run("broken", [](tt::B b) { b.Fatalf("cannot set up"); });
}

// RunMainInChild runs RunMain on `args` in this death-test child and exits
// with its result, after writing "[name passed]" or "[name failed]" for each
// case it ran and "[json: ...]" lines for what the benchmark JSON report holds.
// GoogleTest is initialised already in this process, so RunMain's
// initialisation reads no GoogleTest flag: the filter is set directly.
[[noreturn]] void RunMainInChild(std::vector<std::string> args, std::span<const tt::Case> cases,
                                 std::span<const tt::Benchmark> benchmarks) {
  // Limits the run to the cases handed to RunMain, which appear in the suite "tavrin". Without it
  // the child would also run the tests of this file.
  GTEST_FLAG_SET(filter, "tavrin.*");
  // The process id keeps the report files of different children apart.
  const std::string json =
      ::testing::TempDir() + "case_handle_bench_" + std::to_string(::getpid()) + ".json";
  args.insert(args.begin(), "case_handle_child");
  // The path is known only in the child, so a row writes the word JSON and it is replaced here.
  for (std::string& a : args) {
    if (a == "JSON") a = "--benchmark_out=" + json;
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on.
  for (std::string& a : args) argv.push_back(a.data());
  // Ends the array with a null pointer as main's argv does. It is not counted in the argc passed
  // below.
  argv.push_back(nullptr);
  tt::RecordImportPath("example.org/acme/tavrin");
  int rc = tt::RunMain(static_cast<int>(args.size()), argv.data(), cases, benchmarks);

  std::string report;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (std::string(suite.name()) != "tavrin") continue;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(j);
      if (!info.should_run()) continue;
      report +=
          std::string("[") + info.name() + (info.result()->Passed() ? " passed]" : " failed]");
    }
  }
  std::ifstream in(json);
  // Rows without JSON write no report, so the open fails and this step is skipped.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    for (const char* want : {"\"import_path\": \"example.org/acme/tavrin\"",
                             "\"name\": \"BenchmarkCapped/row one/iterations:3/manual_time\""}) {
      if (body.find(want) != std::string::npos) report += std::string("\n[json: ") + want + "]";
    }
    std::remove(json.c_str());
  }
  // EXPECT_EXIT matches its pattern against the child's stderr, so the report has to go there.
  std::fprintf(stderr, "%s\n", report.c_str());
  // _exit does not flush stdio buffers, so everything pending is written out first.
  std::fflush(nullptr);
  ::_exit(rc);
}

TEST(RunMain, ExitStatusTellsWhetherEverySelectedCasePassed) {
  // The threadsafe style starts the test binary afresh for each child, rather than only forking a
  // process in which earlier tests may have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const tt::Case kPassing[] = {{"TestOne_Passes", TestOne_Passes},
                                      {"TestTwo_Passes", TestTwo_Passes}};
  static const tt::Case kOneFails[] = {{"TestOne_Passes", TestOne_Passes},
                                       {"TestTwo_Fails", TestTwo_Fails}};
  static const tt::Benchmark kBenchmarks[] = {{"BenchmarkCapped", BenchmarkCapped},
                                              {"BenchmarkBroken", BenchmarkBroken}};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::span<const tt::Case> cases;
    // 0 when all that was selected passes, 1 when a case or a selected benchmark fails, 2 when an
    // argument is not recognised.
    int exitCode;
    // A regular expression searched for in the child's stderr, which is why the square brackets
    // are escaped. In the failing benchmark row it shows that a case passed, although the status
    // is 1.
    const char* stderrPattern;
  };
  // Every row passes the benchmark table, BenchmarkBroken included: without
  // --benchmark_filter it must not run, or "all pass" would exit 1.
  const std::vector<Row> rows = {
      {"all pass", {}, kPassing, 0, "\\[TestOne_Passes passed\\]\\[TestTwo_Passes passed\\]"},
      {"one fails", {}, kOneFails, 1, "\\[TestOne_Passes passed\\]\\[TestTwo_Fails failed\\]"},
      {"unrecognised argument",
       {"--no-such-flag"},
       kPassing,
       2,
       "unrecognized command-line flag: --no-such-flag"},
      {"failing benchmark selected",
       {"--benchmark_filter=."},
       kPassing,
       1,
       "\\[TestTwo_Passes passed\\]"},
      {"passing benchmark selected",
       {"--benchmark_filter=Capped", "JSON", "--benchmark_out_format=json"},
       kPassing,
       0,
       "\\[json: \"import_path\": \"example.org/acme/tavrin\"\\]\n"
       "\\[json: \"name\": \"BenchmarkCapped/row one/iterations:3/manual_time\"\\]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(RunMainInChild(row.args, row.cases, kBenchmarks),
                ::testing::ExitedWithCode(row.exitCode), row.stderrPattern);
  }
}

}  // namespace
