// Error values: none (success) or an immutable message that may wrap one other
// error.
//
//   kit::Error base = kit::New("disk full");
//   kit::Error err = kit::Errorf("saving %s: %w", name, base);
//   err.message();           // "saving notes: disk full"
//   kit::Is(err, base);      // true: `base` is in the wrap chain
//   kit::Is(err, kit::New("disk full"));  // false: identity, not text
//
// An `Error` is a cheap handle: the none state is a null pointer and costs
// nothing; a failure shares one immutable, reference-counted node, so copies
// are one atomic increment. Errors compare by identity of that node.
// Thread-safe: an `Error` may be copied and read from any number of threads.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tavrin::kit {

class Error;
namespace internal {
struct ErrorNode;
}

class Error {
 public:
  // Error() is none: success.
  Error() noexcept = default;

  // true when this is an error (not none).
  explicit operator bool() const noexcept { return node_ != nullptr; }

  // message() returns the error's whole text; empty for none.
  std::string_view message() const noexcept;

  // Unwrap() returns the error this one wraps, or none.
  Error Unwrap() const noexcept;

  // Identity: two errors are equal when they are the same error value (or
  // both none). A separately made error with the same text is not equal.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  using Node = internal::ErrorNode;
  explicit Error(std::shared_ptr<const Node> n) noexcept : node_(std::move(n)) {}

  friend Error New(std::string text);
  friend Error Wrap(std::string text, Error wrapped);

  std::shared_ptr<const Node> node_;
};

namespace internal {
struct ErrorNode {
  std::string text;
  Error wrapped;
};
}  // namespace internal

inline std::string_view Error::message() const noexcept {
  return node_ ? std::string_view(node_->text) : std::string_view();
}

inline Error Error::Unwrap() const noexcept { return node_ ? node_->wrapped : Error(); }

// New returns a fresh error with `text` that wraps nothing.
inline Error New(std::string text) {
  return Error(
      std::make_shared<const internal::ErrorNode>(internal::ErrorNode{std::move(text), {}}));
}

// Wrap returns a fresh error with `text` that records `wrapped` as the error it
// wraps. `text` is taken as given; Errorf with %w builds it for you.
inline Error Wrap(std::string text, Error wrapped) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(wrapped)}));
}

// Is reports whether `target` is `err` or anywhere in its wrap chain, by
// identity. Is(err, Error()) is true only when `err` is none.
inline bool Is(Error err, const Error& target) noexcept {
  if (!target) return !err;
  for (; err; err = err.Unwrap()) {
    if (err == target) return true;
  }
  return false;
}

namespace internal {

// Replaces each Error argument by its text so printf can format it.
template <class A>
decltype(auto) printable(const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    return a.message().data() ? a.message().data() : "";
  } else if constexpr (std::is_same_v<std::decay_t<A>, std::string>) {
    return a.c_str();
  } else {
    return (a);
  }
}

// Index of the argument a %w directive consumes, or -1. Counts every
// directive that takes an argument, '*' widths and precisions included.
inline int wrapArgIndex(std::string& fmt) {
  int arg = 0;
  int found = -1;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (; j < fmt.size(); ++j) {
      char c = fmt[j];
      if (c == '*') {
        ++arg;
      } else if (std::string_view("diouxXeEfFgGaAcspnw").find(c) != std::string_view::npos) {
        break;
      }
    }
    if (j >= fmt.size()) break;
    if (fmt[j] == 'w') {
      fmt[j] = 's';
      if (found < 0) found = arg;
    }
    ++arg;
    i = j;
  }
  return found;
}

template <std::size_t I = 0, class... A>
Error argAt(int index, const std::tuple<const A&...>& args) {
  if constexpr (I == sizeof...(A)) {
    return Error();
  } else {
    using Arg = std::decay_t<std::tuple_element_t<I, std::tuple<A...>>>;
    if (static_cast<int>(I) == index) {
      if constexpr (std::is_same_v<Arg, Error>) return std::get<I>(args);
      return Error();
    }
    return argAt<I + 1>(index, args);
  }
}

template <class... A>
std::string sprintf(const char* fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    // Nothing to substitute, but "%%" still prints as "%".
    std::string out;
    for (const char* p = fmt; *p; ++p) {
      out += *p;
      if (p[0] == '%' && p[1] == '%') ++p;
    }
    return out;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = std::snprintf(nullptr, 0, fmt, printable(args)...);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, printable(args)...);
#pragma GCC diagnostic pop
    return out;
  }
}

}  // namespace internal

// Errorf returns a fresh error whose text is `format` filled printf-style with
// `args`. Error arguments print as their text (with %s or %w); std::string
// arguments may be passed to %s directly. The first %w also records its
// argument as the wrapped error, so Is finds it.
template <class... A>
Error Errorf(const char* format, const A&... args) {
  std::string fmt(format);
  int w = internal::wrapArgIndex(fmt);
  Error wrapped = w < 0 ? Error() : internal::argAt(w, std::tuple<const A&...>(args...));
  return Wrap(internal::sprintf(fmt.c_str(), args...), std::move(wrapped));
}

}  // namespace tavrin::kit
