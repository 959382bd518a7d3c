// FailurePolicy: for each kind of call (one that stays, one that leaves,
// one that throws an error, a kit::TaskExit or something that is no
// std::exception) and each policy (no hook, a hook, a hook that throws):
// what the call returns, what passes through to the caller, what the hook
// receives (the exception itself, the subscription's id, the site) and on
// which thread.
#include "tavrin/internal/failure.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/failure.hpp"
#include "tavrin/kit/task.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::Failure;
using tavrin::FailureSite;
using tavrin::internal::FailurePolicy;

struct Quit : kit::TaskExit {};
struct HookFailed : std::runtime_error {
  HookFailed() : std::runtime_error("hook") {}
};

// What a call does.
enum class Call { kStays, kLeaves, kThrowsError, kThrowsTaskExit, kThrowsInt };

// What came out of the call to the policy: its result, or the kind of
// exception that passed through.
enum class Out { kTrue, kFalse, kError, kTaskExit, kInt, kHookFailed };

void act(Call c) {
  switch (c) {
    case Call::kThrowsError:
      throw std::runtime_error("subscriber");
    case Call::kThrowsTaskExit:
      throw Quit();
    case Call::kThrowsInt:
      throw 7;
    case Call::kStays:
    case Call::kLeaves:
      break;
  }
}

// Which exception `e` holds.
Out kindOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const HookFailed&) {
    return Out::kHookFailed;
  } catch (const std::runtime_error&) {
    return Out::kError;
  } catch (const kit::TaskExit&) {
    return Out::kTaskExit;
  } catch (int) {
    return Out::kInt;
  }
  return Out::kFalse;  // unreachable: every case above is thrown
}

template <class F>
Out run(F&& f) {
  try {
    return f() ? Out::kTrue : Out::kFalse;
  } catch (...) {
    return kindOf(std::current_exception());
  }
}

enum class Policy { kNoHook, kHook, kThrowingHook };

struct Reported {
  std::vector<Failure> failures;
  std::vector<std::thread::id> threads;
};

FailurePolicy make(Policy p, Reported* r) {
  if (p == Policy::kNoHook) return FailurePolicy();
  const bool throws = p == Policy::kThrowingHook;
  return FailurePolicy([r, throws](const Failure& f) {
    r->failures.push_back(f);
    r->threads.push_back(std::this_thread::get_id());
    if (throws) throw HookFailed();
  });
}

struct Case {
  Policy policy;
  Call call;
  Out subscriber;               // what Subscriber gives its caller
  Out hook;                     // what Hook gives its caller
  std::optional<Out> reported;  // what the hook receives, if called
};

const Case kCases[] = {
    {Policy::kNoHook, Call::kStays, Out::kTrue, Out::kTrue, std::nullopt},
    {Policy::kNoHook, Call::kLeaves, Out::kFalse, Out::kTrue, std::nullopt},
    {Policy::kNoHook, Call::kThrowsError, Out::kError, Out::kError, std::nullopt},
    {Policy::kNoHook, Call::kThrowsTaskExit, Out::kTaskExit, Out::kTaskExit, std::nullopt},
    {Policy::kNoHook, Call::kThrowsInt, Out::kInt, Out::kInt, std::nullopt},
    {Policy::kHook, Call::kStays, Out::kTrue, Out::kTrue, std::nullopt},
    {Policy::kHook, Call::kLeaves, Out::kFalse, Out::kTrue, std::nullopt},
    {Policy::kHook, Call::kThrowsError, Out::kFalse, Out::kFalse, Out::kError},
    // A TaskExit is a failure like any other once a hook is set: it would
    // otherwise end the delivery task, and with it every other subscriber's.
    {Policy::kHook, Call::kThrowsTaskExit, Out::kFalse, Out::kFalse, Out::kTaskExit},
    {Policy::kHook, Call::kThrowsInt, Out::kFalse, Out::kFalse, Out::kInt},
    {Policy::kThrowingHook, Call::kStays, Out::kTrue, Out::kTrue, std::nullopt},
    {Policy::kThrowingHook, Call::kThrowsError, Out::kHookFailed, Out::kHookFailed, Out::kError},
    {Policy::kThrowingHook, Call::kThrowsTaskExit, Out::kHookFailed, Out::kHookFailed,
     Out::kTaskExit},
};

std::string name(const Case& c) {
  return "policy " + std::to_string(static_cast<int>(c.policy)) + ", call " +
         std::to_string(static_cast<int>(c.call));
}

TEST(FailurePolicy, SubscriberCallsOutcomesByPolicy) {
  constexpr uint64_t kId = 42;
  for (const Case& c : kCases) {
    SCOPED_TRACE(name(c));
    Reported r;
    const FailurePolicy policy = make(c.policy, &r);
    EXPECT_EQ(static_cast<bool>(policy), c.policy != Policy::kNoHook);
    int calls = 0;
    bool threw = false;
    const Out out = run([&] {
      return policy.Subscriber(
          [&] {
            ++calls;
            act(c.call);
            return c.call != Call::kLeaves;
          },
          kId, &threw);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, c.subscriber);
    if (c.policy != Policy::kNoHook) {
      EXPECT_EQ(threw, c.reported.has_value()) << "*threw says whether the call threw";
    }
    ASSERT_EQ(r.failures.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(kindOf(r.failures[0].error), *c.reported) << "the hook gets the exception itself";
      EXPECT_EQ(r.failures[0].subscription, kId);
      EXPECT_EQ(r.failures[0].where, FailureSite::kSubscriber);
      EXPECT_EQ(r.threads[0], std::this_thread::get_id()) << "the hook runs on the calling thread";
    }
  }
}

TEST(FailurePolicy, HookCallsOutcomesByPolicy) {
  for (const Case& c : kCases) {
    if (c.call == Call::kLeaves && c.policy != Policy::kNoHook) continue;  // same as kStays
    SCOPED_TRACE(name(c));
    Reported r;
    const FailurePolicy policy = make(c.policy, &r);
    int calls = 0;
    const Out out = run([&] {
      return policy.Hook([&] {
        ++calls;
        act(c.call);
      });
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, c.hook);
    ASSERT_EQ(r.failures.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(kindOf(r.failures[0].error), *c.reported);
      EXPECT_EQ(r.failures[0].subscription, 0u) << "a hook's failure names no subscription";
      EXPECT_EQ(r.failures[0].where, FailureSite::kOnSubscribe);
      EXPECT_EQ(r.threads[0], std::this_thread::get_id());
    }
  }
}

TEST(FailurePolicy, TheSameErrorReachesTheHookNotACopy) {
  const auto error = std::make_exception_ptr(std::runtime_error("once"));
  std::exception_ptr received;
  const FailurePolicy policy([&](const Failure& f) { received = f.error; });
  EXPECT_FALSE(policy.Subscriber([&]() -> bool { std::rethrow_exception(error); }, 1));
  EXPECT_EQ(received, error);
}

TEST(FailurePolicy, ThrewIsOptionalAndUntouchedWhenNothingThrew) {
  Reported r;
  const FailurePolicy policy = make(Policy::kHook, &r);
  EXPECT_FALSE(policy.Subscriber([]() -> bool { throw std::runtime_error("x"); }, 3));
  bool threw = false;
  EXPECT_TRUE(policy.Subscriber([] { return true; }, 3, &threw));
  EXPECT_FALSE(threw);
  EXPECT_EQ(r.failures.size(), 1u);
}

}  // namespace
