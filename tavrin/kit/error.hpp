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
// are one atomic increment. Errors compare by identity of that node. `Error`
// is [[nodiscard]]: ignoring a returned error is a compiler warning; drop one
// on purpose with `(void)`.
// Thread-safe: an `Error` may be copied and read from any number of threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavrin::kit {

class Error;
namespace internal {
struct ErrorNode;
}

class [[nodiscard]] Error {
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
[[nodiscard]] inline Error New(std::string text) {
  return Error(
      std::make_shared<const internal::ErrorNode>(internal::ErrorNode{std::move(text), {}}));
}

// Wrap returns a fresh error with `text` that records `wrapped` as the error it
// wraps. `text` is taken as given; Errorf with %w builds it for you.
[[nodiscard]] inline Error Wrap(std::string text, Error wrapped) {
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

// One argument of Errorf, reduced to what a directive can print.
struct FmtArg {
  enum Kind : uint8_t { kInt, kUint, kFloat, kString, kPointer, kError };
  Kind kind = kInt;
  long long i = 0;
  unsigned long long u = 0;
  long double f = 0;
  std::string_view s;
  const void* p = nullptr;
  const Error* e = nullptr;
};

template <class A>
inline constexpr bool kFormattable =
    std::is_arithmetic_v<A> || std::is_enum_v<A> || std::is_pointer_v<A> ||
    std::is_null_pointer_v<A> || std::is_same_v<A, Error> || std::is_same_v<A, std::string> ||
    std::is_same_v<A, std::string_view>;

template <class A>
FmtArg fmtArg(const A& a) {
  using D = std::decay_t<A>;
  static_assert(kFormattable<D>,
                "Errorf takes numbers, enums, pointers, C strings, std::string, "
                "std::string_view and Error arguments only");
  FmtArg out;
  if constexpr (std::is_same_v<D, Error>) {
    out.kind = FmtArg::kError;
    out.e = &a;
    out.s = a.message();
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    out.kind = FmtArg::kString;
    out.s = a;
  } else if constexpr (std::is_array_v<A>) {
    out.kind = FmtArg::kString;
    out.s = std::string_view(a);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    out.kind = FmtArg::kString;
    out.s = a ? std::string_view(a) : std::string_view("(null)");
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    out.kind = FmtArg::kPointer;
    out.p = static_cast<const void*>(a);
  } else if constexpr (std::is_enum_v<D>) {
    return fmtArg(static_cast<std::underlying_type_t<D>>(a));
  } else if constexpr (std::is_floating_point_v<D>) {
    out.kind = FmtArg::kFloat;
    out.f = static_cast<long double>(a);
  } else if constexpr (std::is_signed_v<D>) {
    out.i = static_cast<long long>(a);
  } else {
    out.kind = FmtArg::kUint;
    out.u = static_cast<unsigned long long>(a);
  }
  return out;
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
// Appends `value` printed with the printf directive `directive`, whose length
// modifier has been made to match `value`'s type.
template <class V>
void appendPrintf(std::string& out, const std::string& directive, V value) {
  char small[64];
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, directive.c_str(), value);
  out.resize(at + static_cast<std::size_t>(n));
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The argument as a mismatch marker shows it: "type=value".
inline void appendMarkerValue(std::string& out, const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kInt:
      out += "int=";
      appendPrintf(out, "%lld", a.i);
      break;
    case FmtArg::kUint:
      out += "uint=";
      appendPrintf(out, "%llu", a.u);
      break;
    case FmtArg::kFloat:
      out += "float=";
      appendPrintf(out, "%Lg", a.f);
      break;
    case FmtArg::kString:
      out += "string=";
      out += a.s;
      break;
    case FmtArg::kPointer:
      out += "pointer=";
      appendPrintf(out, "%p", a.p);
      break;
    case FmtArg::kError:
      out += "error=";
      out += a.s;
      break;
  }
}

// The checked formatter behind Errorf. Each directive takes the next
// argument and prints it only if its type fits the verb; otherwise, and for
// a missing or an extra argument, it prints a visible marker instead of
// reading memory that is not there:
//   %!d(string=abc)   wrong type for the verb
//   %!d(MISSING)      no argument left
//   %!(EXTRA int=5)   an argument no directive took
//   %!n(...)          %n and unknown verbs are never performed
// Returns the index of the argument the first %w took, or -1.
inline int formatChecked(std::string& out, std::string_view fmt, const FmtArg* args,
                         std::size_t nargs) {
  std::size_t next = 0;
  int wrapped = -1;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string directive = "%";
    std::size_t j = i + 1;
    bool bad = false;
    auto star = [&] {
      if (next < nargs && args[next].kind == FmtArg::kInt) {
        directive += std::to_string(args[next].i);
      } else {
        bad = true;
      }
      ++next;
    };
    while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) {
      directive += fmt[j++];
    }
    if (j < fmt.size() && fmt[j] == '*') {
      star();
      ++j;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') directive += fmt[j++];
    if (j < fmt.size() && fmt[j] == '.') {
      directive += fmt[j++];
      if (j < fmt.size() && fmt[j] == '*') {
        star();
        ++j;
      }
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') directive += fmt[j++];
    }
    // Length modifiers are taken from the argument's own type instead.
    while (j < fmt.size() && std::string_view("hlLqjzt").find(fmt[j]) != std::string_view::npos) {
      ++j;
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    i = j;
    if (next >= nargs) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next];
    const std::size_t index = next++;
    bool done = !bad;
    if (done) {
      switch (verb) {
        case 'd':
        case 'i':
          if (a.kind == FmtArg::kInt) {
            appendPrintf(out, directive + "lld", a.i);
          } else if (a.kind == FmtArg::kUint) {
            appendPrintf(out, directive + "llu", a.u);
          } else {
            done = false;
          }
          break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
          if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
            unsigned long long v =
                a.kind == FmtArg::kInt ? static_cast<unsigned long long>(a.i) : a.u;
            appendPrintf(out, directive + "ll" + verb, v);
          } else {
            done = false;
          }
          break;
        case 'c':
          if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
            int v = static_cast<int>(a.kind == FmtArg::kInt ? a.i : static_cast<long long>(a.u));
            appendPrintf(out, directive + 'c', v);
          } else {
            done = false;
          }
          break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
          if (a.kind == FmtArg::kFloat) {
            appendPrintf(out, directive + 'L' + verb, a.f);
          } else {
            done = false;
          }
          break;
        case 's':
        case 'w':
          if (a.kind == FmtArg::kString || a.kind == FmtArg::kError) {
            if (verb == 'w' && a.kind != FmtArg::kError) {
              done = false;
              break;
            }
            if (verb == 'w' && wrapped < 0) wrapped = static_cast<int>(index);
            // Precision and width apply to the text, which need not be
            // NUL-terminated: print it through a bounded copy.
            std::string text(a.s);
            appendPrintf(out, directive + 's', text.c_str());
          } else {
            done = false;
          }
          break;
        case 'p':
          if (a.kind == FmtArg::kPointer) {
            appendPrintf(out, directive + 'p', a.p);
          } else {
            done = false;
          }
          break;
        default:
          done = false;
          break;
      }
    }
    if (!done) {
      out += "%!";
      out += verb;
      out += '(';
      appendMarkerValue(out, a);
      out += ')';
    }
  }
  if (next < nargs) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < nargs; ++k) {
      if (k > next) out += ", ";
      appendMarkerValue(out, args[k]);
    }
    out += ')';
  }
  return wrapped;
}

// format returns `fmt` filled with `args` by formatChecked.
template <class... A>
std::string format(const char* fmt, const A&... args) {
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    (void)formatChecked(text, fmt, nullptr, 0);
  } else {
    const FmtArg fa[] = {fmtArg(args)...};
    (void)formatChecked(text, fmt, fa, sizeof...(A));
  }
  return text;
}

}  // namespace internal

// Errorf returns a fresh error whose text is `format` filled printf-style with
// `args`. Error arguments print as their text (with %s or %w); std::string and
// std::string_view arguments may be passed to %s directly. The first %w also
// records its argument as the wrapped error, so Is finds it.
//
// The format is checked against the arguments as it is filled: a verb whose
// argument has the wrong type, a missing argument or an extra one prints a
// visible marker (%!d(string=abc), %!s(MISSING), %!(EXTRA int=5)) rather than
// reading memory that is not there, so a mismatched call never crashes.
// Length modifiers (l, ll, z, ...) are accepted and ignored: each argument is
// printed at its own width. %n is never performed. An argument of another
// type (a class without a text form) does not compile.
template <class... A>
[[nodiscard]] Error Errorf(const char* format, const A&... args) {
  std::string text;
  Error wrapped;
  if constexpr (sizeof...(A) == 0) {
    (void)internal::formatChecked(text, format, nullptr, 0);
  } else {
    const internal::FmtArg fa[] = {internal::fmtArg(args)...};
    int w = internal::formatChecked(text, format, fa, sizeof...(A));
    if (w >= 0) wrapped = *fa[w].e;
  }
  return Wrap(std::move(text), std::move(wrapped));
}

}  // namespace tavrin::kit
