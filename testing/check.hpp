// Checks for case and benchmark functions. Each takes the handle first, then
// the values, then optionally a printf-style message; each records its own
// call site (or, inside a helper, the helper's caller).
//
//   check::Equal(t, int64_t{10}, count, "after %d rounds", rounds);  // records, goes on
//   check::Len(t, feedback, 10, "missing some feedback values");
//   check::IsError(t, topic.Publish(closedMsg));
//   require::NoError(t, topic.Close());                              // stops on failure
//
// check::... records a failure and returns whether the check held: the run
// goes on. require::... records a failure and then fails now (throws
// FailNowExit: see case.hpp), so the code after it runs only when it held.
// All of them may be called from any thread while the run goes on, and after
// it as late failures, as TB::ReportError / ReportFatal may.
#pragma once

#include <gtest/gtest-printers.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "tavrin/kit/error.hpp"
#include "testing/case.hpp"

namespace tavrin::testing {

namespace internal {

// The user's optional message, formatted.
inline std::string noMessage() { return std::string(); }
template <class... M>
std::string userMessage(const Format& format, const M&... args) {
  return kit::internal::format(format.text, args...);
}

// `what`, then the user's message on a line of its own when there is one.
inline std::string withMessage(std::string what, const std::string& message) {
  if (!message.empty()) {
    what += '\n';
    what += message;
  }
  return what;
}

template <class X>
inline constexpr bool isCString =
    std::is_same_v<std::decay_t<X>, const char*> || std::is_same_v<std::decay_t<X>, char*>;

template <class X>
inline constexpr bool isPlainInteger =
    std::is_integral_v<X> && !std::is_same_v<X, bool> && !std::is_same_v<X, char> &&
    !std::is_same_v<X, signed char> && !std::is_same_v<X, unsigned char> &&
    !std::is_same_v<X, wchar_t> && !std::is_same_v<X, char8_t> && !std::is_same_v<X, char16_t> &&
    !std::is_same_v<X, char32_t>;

// sameValue compares by value: integers of any signedness and width by their
// mathematical value (so -1 never equals SIZE_MAX), C strings by their text,
// everything else with ==.
template <class E, class A>
bool sameValue(const E& expected, const A& actual) {
  if constexpr (isPlainInteger<E> && isPlainInteger<A>) {
    return std::cmp_equal(expected, actual);
  } else if constexpr (isCString<E> && isCString<A>) {
    const char* e = expected;
    const char* a = actual;
    if (e == nullptr || a == nullptr) return e == a;
    return std::strcmp(e, a) == 0;
  } else {
    return expected == actual;
  }
}

template <class E, class A>
bool equal(const TB& t, const E& expected, const A& actual, std::source_location where,
           const std::string& message) {
  if (sameValue(expected, actual)) return true;
  t.ReportError(where, withMessage("not equal\n  expected: " + ::testing::PrintToString(expected) +
                                       "\n  actual:   " + ::testing::PrintToString(actual),
                                   message));
  return false;
}

template <class C>
bool len(const TB& t, const C& collection, std::int64_t n, std::source_location where,
         const std::string& message) {
  using std::size;
  auto got = size(collection);
  if (std::cmp_equal(got, n)) return true;
  t.ReportError(where, withMessage("wrong length: expected " + std::to_string(n) + ", got " +
                                       std::to_string(got) +
                                       "\n  value: " + ::testing::PrintToString(collection),
                                   message));
  return false;
}

inline bool isError(const TB& t, const kit::Error& err, std::source_location where,
                    const std::string& message) {
  if (err) return true;
  t.ReportError(where, withMessage("expected an error, got none", message));
  return false;
}

inline void noError(const TB& t, const kit::Error& err, std::source_location where,
                    const std::string& message) {
  if (!err) return;
  t.ReportFatal(where, withMessage("unexpected error: " + std::string(err.message()), message));
}

}  // namespace internal

namespace require {

// NoError fails now when `err` is an error: it records the error's text and
// the message, then throws FailNowExit. Returns only when `err` is none.
// Thread-safe.
inline void NoError(const TB& t, const kit::Error& err,
                    std::source_location where = std::source_location::current()) {
  internal::noError(t, err, where, internal::noMessage());
}
template <class... M>
void NoError(const TB& t, const kit::Error& err, Format message, const M&... args) {
  internal::noError(t, err, message.where, internal::userMessage(message, args...));
}

}  // namespace require

namespace check {

// Equal records a failure showing both values and the message unless
// `expected` equals `actual` (integers compare by value across types, C
// strings by text). Returns whether they were equal. Thread-safe.
template <class E, class A>
bool Equal(const TB& t, const E& expected, const A& actual,
           std::source_location where = std::source_location::current()) {
  return internal::equal(t, expected, actual, where, internal::noMessage());
}
template <class E, class A, class... M>
bool Equal(const TB& t, const E& expected, const A& actual, Format message, const M&... args) {
  return internal::equal(t, expected, actual, message.where,
                         internal::userMessage(message, args...));
}

// Len records a failure showing the actual length, the collection and the
// message unless `collection` has `n` elements (std::size). Returns whether
// it had. Thread-safe (as far as reading `collection` is).
template <class C>
bool Len(const TB& t, const C& collection, std::int64_t n,
         std::source_location where = std::source_location::current()) {
  return internal::len(t, collection, n, where, internal::noMessage());
}
template <class C, class... M>
bool Len(const TB& t, const C& collection, std::int64_t n, Format message, const M&... args) {
  return internal::len(t, collection, n, message.where, internal::userMessage(message, args...));
}

// IsError records a failure with the message when `err` is none. Returns
// whether `err` is an error. Thread-safe.
inline bool IsError(const TB& t, const kit::Error& err,
                    std::source_location where = std::source_location::current()) {
  return internal::isError(t, err, where, internal::noMessage());
}
template <class... M>
bool IsError(const TB& t, const kit::Error& err, Format message, const M&... args) {
  return internal::isError(t, err, message.where, internal::userMessage(message, args...));
}

}  // namespace check

}  // namespace tavrin::testing
