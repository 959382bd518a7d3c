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
//
// Printing: `std::cout << err`, `fmt::format("{}", err)` where the {fmt}
// library is found, and `std::format("{}", err)` where the standard library
// has <format>; each prints exactly message() (nothing for none) and takes the
// options of a string ("{:>20}"). Neither {fmt} nor <format> is included
// unless it is there: set TAVRIN_WITH_FMT or TAVRIN_WITH_STD_FORMAT to 0 to
// leave one out even then, or to 1 to ask for it regardless of detection.
//
// Kinds: err.code() is a std::error_code. The library's own errors carry a
// kind (kit::Errc here, tavrin::Errc for the topics' errors), found through
// the wrap chain, so `Errorf("save: %w", ErrCanceled).code() ==
// kit::Errc::canceled`, and where a standard condition fits it compares
// equal to it too (`== std::errc::operation_canceled`). An error without a
// kind anywhere in its chain gives kit::Errc::unspecified: a code is never 0
// for an error, so `if (err.code())` tests what `if (err)` tests.
// FromErrorCode carries a std::error_code (an errno value, say) as an Error
// whose code() gives it back.
//
// Thread-safe: an `Error` may be copied and read from any number of threads.
#pragma once

#if __cplusplus < 202002L
#error "tavrin needs C++20 or later: compile with -std=c++20 or a newer standard"
#endif

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <version>

namespace tavrin::kit {

// The kinds of the kit's own errors, as the values of ErrorCategory()'s
// std::error_codes. 0 is no kind: a std::error_code of 0 means success.
enum class Errc : int {
  unspecified = 1,    // an error with no kind anywhere in its wrap chain
  canceled,           // ErrCanceled; equals std::errc::operation_canceled
  deadline_exceeded,  // ErrDeadlineExceeded; equals std::errc::timed_out
  send_on_closed,     // ErrSendOnClosed
  close_of_closed,    // ErrCloseOfClosed
};

}  // namespace tavrin::kit

// A tavrin::kit::Errc converts to a std::error_code.
template <>
struct std::is_error_code_enum<tavrin::kit::Errc> : std::true_type {};

namespace tavrin::kit {

// The category of kit::Errc, named "tavrin.kit". One object for the whole
// program, never destroyed (codes may be read while the process exits).
inline const std::error_category& ErrorCategory() noexcept;

// make_error_code lets a kit::Errc stand where a std::error_code is wanted.
inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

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

  // code() returns the kind of the first error in the wrap chain (this one,
  // then what it wraps, and so on) that has one; kit::Errc::unspecified when
  // none has; an empty std::error_code (value 0) for none.
  std::error_code code() const noexcept;

  // Identity: two errors are equal when they are the same error value (or
  // both none). A separately made error with the same text is not equal.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  using Node = internal::ErrorNode;
  explicit Error(std::shared_ptr<const Node> n) noexcept : node_(std::move(n)) {}

  friend Error New(std::string text, std::error_code kind);
  friend Error Wrap(std::string text, Error wrapped);
  friend Error Wrap(std::string text, Error wrapped, std::error_code kind);

  std::shared_ptr<const Node> node_;
};

namespace internal {
struct ErrorNode {
  std::string text;
  Error wrapped;
  std::error_code kind;  // value 0: this error has no kind of its own
};

class KitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin.kit"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::unspecified:
        return "unspecified error";
      case Errc::canceled:
        return "context canceled";
      case Errc::deadline_exceeded:
        return "context deadline exceeded";
      case Errc::send_on_closed:
        return "send on closed channel";
      case Errc::close_of_closed:
        return "close of closed channel";
    }
    return "unknown tavrin.kit error " + std::to_string(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<Errc>(value)) {
      case Errc::canceled:
        return std::errc::operation_canceled;
      case Errc::deadline_exceeded:
        return std::errc::timed_out;
      default:
        return {value, *this};
    }
  }
};
}  // namespace internal

inline const std::error_category& ErrorCategory() noexcept {
  static const std::error_category* const category = new internal::KitCategory();
  return *category;
}

inline std::string_view Error::message() const noexcept {
  return node_ ? std::string_view(node_->text) : std::string_view();
}

inline Error Error::Unwrap() const noexcept { return node_ ? node_->wrapped : Error(); }

inline std::error_code Error::code() const noexcept {
  if (!node_) return {};
  for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.node_.get()) {
    if (n->kind) return n->kind;
  }
  return make_error_code(Errc::unspecified);
}

// New returns a fresh error with `text` that wraps nothing. `kind`, when not
// 0, is what code() reports for it and for every error that wraps it.
[[nodiscard]] inline Error New(std::string text, std::error_code kind = {}) {
  return Error(
      std::make_shared<const internal::ErrorNode>(internal::ErrorNode{std::move(text), {}, kind}));
}

// FromErrorCode returns none for a code of 0, else a fresh error whose text
// is code.message() and whose code() is `code`.
[[nodiscard]] inline Error FromErrorCode(std::error_code code) {
  return code ? New(code.message(), code) : Error();
}

// Writes message() to the stream (nothing for none), padded as a string is.
// A template, so that this header needs only <iosfwd>: a program that
// streams has the stream's definition.
template <class Traits>
std::basic_ostream<char, Traits>& operator<<(std::basic_ostream<char, Traits>& os,
                                             const Error& err) {
  return os << err.message();
}

// Wrap returns a fresh error with `text` that records `wrapped` as the error it
// wraps. `text` is taken as given; Errorf with %w builds it for you.
[[nodiscard]] inline Error Wrap(std::string text, Error wrapped) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(wrapped), {}}));
}

// Wrap with a kind of its own: code() reports `kind` (when not 0) for this
// error and every error that wraps it, before any kind of `wrapped`. For a
// condition known by its wrapped error whose cause has a finer kind (a
// client's status code, say).
[[nodiscard]] inline Error Wrap(std::string text, Error wrapped, std::error_code kind) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(wrapped), kind}));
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

// The rule for a %w given none: the separator that would have joined the
// wrapped text to what comes before it is dropped, so "op: %w" gives "op".
// The separator is the end of the format's literal text right before the
// directive (from `from` on in `out`): its trailing spaces, then one ':', ','
// or ';' if it then ends with one, then the spaces before that. Text an
// earlier directive printed is never removed.
inline void dropSeparator(std::string& out, std::size_t from) {
  auto trimSpaces = [&] {
    while (out.size() > from && out.back() == ' ') out.pop_back();
  };
  trimSpaces();
  if (out.size() > from && (out.back() == ':' || out.back() == ',' || out.back() == ';')) {
    out.pop_back();
    trimSpaces();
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
// A %w given none prints nothing and drops its separator (dropSeparator).
// Returns the index of the argument of the first %w given an error, or -1.
inline int formatChecked(std::string& out, std::string_view fmt, const FmtArg* args,
                         std::size_t nargs) {
  std::size_t next = 0;
  int wrapped = -1;
  // Where the format's literal text since the last directive starts in `out`.
  std::size_t literal = out.size();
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
            if (verb == 'w' && !*a.e) {
              dropSeparator(out, literal);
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
    literal = out.size();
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
// std::string_view arguments may be passed to %s directly. The first %w given
// an error also records it as the wrapped error, so Is finds it.
//
// The format is checked against the arguments as it is filled: a verb whose
// argument has the wrong type, a missing argument or an extra one prints a
// visible marker (%!d(string=abc), %!s(MISSING), %!(EXTRA int=5)) rather than
// reading memory that is not there, so a mismatched call never crashes.
// Length modifiers (l, ll, z, ...) are accepted and ignored: each argument is
// printed at its own width. %n is never performed. An argument of another
// type (a class without a text form) does not compile.
//
// A %w given none (no error) prints nothing and takes its separator with it:
// the spaces right before the directive, then one ':', ',' or ';' before
// them, then the spaces before that, as far as they are the format's own text
// (what an earlier directive printed stays). So Errorf("op: %w", Error())
// gives "op", and "op (%w)" gives "op ()". The result is still an error; it
// wraps nothing, and the first %w given an error is the one recorded.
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

// {fmt}: used when its header is on the include path, unless
// TAVRIN_WITH_FMT is 0. Only templates of it are used, so a program that
// never formats an Error needs no libfmt to link.
#if !defined(TAVRIN_WITH_FMT)
#if __has_include(<fmt/format.h>)
#define TAVRIN_WITH_FMT 1
#else
#define TAVRIN_WITH_FMT 0
#endif
#endif
#if TAVRIN_WITH_FMT
#include <fmt/format.h>

// {fmt} 9 and later call format() on a const formatter (11 requires it);
// before 9 the string formatter's own format() may not be const.
template <>
struct fmt::formatter<tavrin::kit::Error> : fmt::formatter<std::string_view> {
#if FMT_VERSION >= 90000
  template <class FormatContext>
  auto format(const tavrin::kit::Error& err, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
#else
  template <class FormatContext>
  auto format(const tavrin::kit::Error& err, FormatContext& ctx) -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
#endif
};
#endif

// std::format: used where the standard library announces <format>
// (__cpp_lib_format), unless TAVRIN_WITH_STD_FORMAT is 0; 1 asks for it
// where a library has a working <format> it does not announce yet.
#if !defined(TAVRIN_WITH_STD_FORMAT)
#if defined(__cpp_lib_format)
#define TAVRIN_WITH_STD_FORMAT 1
#else
#define TAVRIN_WITH_STD_FORMAT 0
#endif
#endif
#if TAVRIN_WITH_STD_FORMAT
#include <format>

template <>
struct std::formatter<tavrin::kit::Error, char> : std::formatter<std::string_view, char> {
  template <class FormatContext>
  auto format(const tavrin::kit::Error& err, FormatContext& ctx) const -> decltype(ctx.out()) {
    return std::formatter<std::string_view, char>::format(err.message(), ctx);
  }
};
#endif
