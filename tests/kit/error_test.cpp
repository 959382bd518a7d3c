// Error values: Errorf formatting and %w wrapping, Is through wrap chains,
// printing (streams, {fmt}, std::format) and std::error_code kinds.
#include "tavrin/kit/error.hpp"

#include <iomanip>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"

namespace kit = tavrin::kit;

namespace {

TEST(KitError, ErrorfFormatsAndRecordsTheFirstWrap) {
  const kit::Error base = kit::New("disk full");
  const kit::Error other = kit::New("quota");
  struct Row {
    const char* name;
    kit::Error err;
    std::string text;
    kit::Error wrapped;  // what Unwrap() must return
  };
  const std::vector<Row> rows = {
      {"plain text, no args", kit::Errorf("no verbs here"), "no verbs here", {}},
      {"escaped percent, no args", kit::Errorf("100%% sure"), "100% sure", {}},
      {"int", kit::Errorf("%d items", 3), "3 items", {}},
      {"std::string and literal", kit::Errorf("%s/%s", std::string("a"), "b"), "a/b", {}},
      {"escaped percent with an arg", kit::Errorf("%d%% done", 50), "50% done", {}},
      {"wrap alone", kit::Errorf("save: %w", base), "save: disk full", base},
      {"wrap then int and %%", kit::Errorf("%w: %d%%", base, 7), "disk full: 7%", base},
      {"star width before wrap", kit::Errorf("[%*d] %w", 5, 42, base), "[   42] disk full", base},
      {"star precision before wrap", kit::Errorf("%.*s %w", 3, "abcdef", base), "abc disk full",
       base},
      {"%% before wrap does not shift args", kit::Errorf("%d%% %s %w", 9, std::string("x"), base),
       "9% x disk full", base},
      {"error through %s is text only", kit::Errorf("%s then %w", other, base),
       "quota then disk full", base},
      {"error through %s alone wraps nothing", kit::Errorf("got %s", base), "got disk full", {}},
      {"only the first %w is recorded", kit::Errorf("%w + %w", other, base), "quota + disk full",
       other},
      {"wrap of none drops its separator", kit::Errorf("op: %w", kit::Error()), "op", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), r.text);
    EXPECT_EQ(r.err.Unwrap(), r.wrapped);
    if (r.wrapped) {
      EXPECT_TRUE(kit::Is(r.err, r.wrapped));
    }
  }
}

// A format that does not match its arguments prints a marker where the
// mismatch is, never reads an argument that is not there, and still records
// a %w whose argument is an Error.
TEST(KitError, ErrorfMarksMismatchesInsteadOfCrashing) {
  const kit::Error base = kit::New("disk full");
  const std::string_view view = std::string_view("abcdef").substr(0, 3);
  struct Row {
    const char* name;
    kit::Error err;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"int to %s", kit::Errorf("bad port %s", 8080), "bad port %!s(int=8080)"},
      {"string to %d", kit::Errorf("%d items", "three"), "%!d(string=three) items"},
      {"missing argument", kit::Errorf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"missing, no args at all", kit::Errorf("%s"), "%!s(MISSING)"},
      {"extra arguments", kit::Errorf("%d", 1, 2, "x"), "1%!(EXTRA int=2, string=x)"},
      {"non-error to %w", kit::Errorf("op: %w", "text"), "op: %!w(string=text)"},
      {"%n is never performed", kit::Errorf("%n", 5), "%!n(int=5)"},
      {"float to %d", kit::Errorf("%d", 1.5), "%!d(float=1.5)"},
      {"int to %f", kit::Errorf("%.1f", 2), "%!f(int=2)"},
      {"length modifiers follow the argument", kit::Errorf("%hhd %ld %zu", 300, 7, 9u), "300 7 9"},
      {"unsigned, hex, char", kit::Errorf("%u %x %c", 4000000000u, 255, 'A'), "4000000000 ff A"},
      {"flags, width, precision", kit::Errorf("[%-4d|%05.1f|%.2s]", 7, 3.14159, "xyz"),
       "[7   |003.1|xy]"},
      {"string_view is not NUL-terminated", kit::Errorf("<%s>", view), "<abc>"},
      {"null C string", kit::Errorf("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"star width that is not an int", kit::Errorf("%*d", "w", 5), "%!d(int=5)"},
      {"format ends inside a directive", kit::Errorf("50%"), "50%!(NOVERB)"},
      {"wrap survives a later mismatch", kit::Errorf("%w %d", base, "x"),
       "disk full %!d(string=x)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.message(), r.text);
  }
  EXPECT_TRUE(kit::Is(rows.back().err, base));
}

// A %w given none prints nothing and drops the separator before it: the
// literal text's trailing spaces, one ':', ',' or ';', the spaces before it;
// never what an earlier directive printed, never more than one separator.
TEST(KitError, WrapOfNoneDropsOnlyItsSeparator) {
  const kit::Error none;
  const kit::Error base = kit::New("disk full");
  struct Row {
    const char* name;
    kit::Error err;
    std::string text;
    kit::Error wrapped;
  };
  const std::vector<Row> rows = {
      {"colon and space", kit::Errorf("op: %w", none), "op", {}},
      {"colon alone", kit::Errorf("op:%w", none), "op", {}},
      {"spaces around a comma", kit::Errorf("op , %w", none), "op", {}},
      {"semicolon", kit::Errorf("op; %w", none), "op", {}},
      {"space alone", kit::Errorf("op %w", none), "op", {}},
      {"only one separator goes", kit::Errorf("op:: %w", none), "op:", {}},
      {"a dash is not a separator", kit::Errorf("op - %w", none), "op -", {}},
      {"text after the directive stays", kit::Errorf("op (%w)", none), "op ()", {}},
      {"nothing before it", kit::Errorf("%w", none), "", {}},
      {"in the middle", kit::Errorf("open: %w: retrying", none), "open: retrying", {}},
      {"an earlier directive's text stays", kit::Errorf("%s%w", "a: ", none), "a: ", {}},
      {"down to an earlier directive", kit::Errorf("%d, %w", 5, none), "5", {}},
      {"the first %w given an error is recorded", kit::Errorf("a: %w, b: %w", none, base),
       "a, b: disk full", base},
      {"%s of none is empty, its separator stays", kit::Errorf("op: %s", none), "op: ", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.err) << "Errorf always makes an error";
    EXPECT_EQ(r.err.message(), r.text);
    EXPECT_EQ(r.err.Unwrap(), r.wrapped);
  }
}

// What each printer writes: message(), all of it (also past a NUL, where
// printf's %s would stop), nothing for none, padded as a string.
struct PrintRow {
  const char* name;
  kit::Error err;
  std::string text;
};

std::vector<PrintRow> PrintRows() {
  return {
      {"none", kit::Error(), ""},
      {"plain", kit::New("disk full"), "disk full"},
      {"wrapping", kit::Errorf("save %s: %w", "notes", kit::New("disk full")),
       "save notes: disk full"},
      {"embedded NUL", kit::New(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
}

TEST(KitError, StreamsItsMessage) {
  for (const PrintRow& r : PrintRows()) {
    SCOPED_TRACE(r.name);
    std::ostringstream out;
    out << r.err;
    EXPECT_EQ(out.str(), r.text);
  }
  std::ostringstream padded;
  padded << '[' << std::setw(6) << kit::New("ab") << "][" << std::left << std::setw(4)
         << kit::New("cd") << ']';
  EXPECT_EQ(padded.str(), "[    ab][cd  ]");
}

// TAVRIN_TEST_FMT: the test binary links {fmt}, whose header is then on the
// include path, so error.hpp must have found it.
#if defined(TAVRIN_TEST_FMT)
static_assert(TAVRIN_WITH_FMT, "fmt/format.h is on the include path but was not detected");
#endif

TEST(KitError, FormatsThroughFmt) {
#if defined(TAVRIN_TEST_FMT) && TAVRIN_WITH_FMT
  for (const PrintRow& r : PrintRows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fmt::format("{}", r.err), r.text);
  }
  EXPECT_EQ(fmt::format("[{:>6}][{:<4}][{:.2}]", kit::New("ab"), kit::New("cd"), kit::New("xyz")),
            "[    ab][cd  ][xy]");
#else
  GTEST_SKIP() << "built without {fmt} (Debian libfmt-dev)";
#endif
}

TEST(KitError, FormatsThroughStdFormat) {
#if TAVRIN_WITH_STD_FORMAT
  for (const PrintRow& r : PrintRows()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::format("{}", r.err), r.text);
  }
  EXPECT_EQ(std::format("[{:>6}][{:<4}][{:.2}]", kit::New("ab"), kit::New("cd"), kit::New("xyz")),
            "[    ab][cd  ][xy]");
#else
  GTEST_SKIP() << "this standard library has no <format> (__cpp_lib_format); tools/package-test "
                  "checks the formatter with libc++ 16";
#endif
}

// The kit's errors carry their kind through any number of wraps; the kind's
// category agrees with the error's text; a standard condition matches where
// one is documented, and no other.
TEST(KitError, KindsReachStdErrorCodeThroughTheChain) {
  struct Row {
    const char* name;
    kit::Error err;
    kit::Errc kind;
    std::errc condition;  // std::errc{} when none fits
  };
  const std::vector<Row> rows = {
      {"canceled", kit::ErrCanceled, kit::Errc::canceled, std::errc::operation_canceled},
      {"deadline", kit::ErrDeadlineExceeded, kit::Errc::deadline_exceeded, std::errc::timed_out},
      {"send on closed", kit::ErrSendOnClosed, kit::Errc::send_on_closed, std::errc{}},
      {"close of closed", kit::ErrCloseOfClosed, kit::Errc::close_of_closed, std::errc{}},
  };
  const std::errc others[] = {std::errc::operation_canceled, std::errc::timed_out,
                              std::errc::broken_pipe, std::errc::invalid_argument};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::error_code ec = r.err.code();
    EXPECT_EQ(ec, r.kind);
    EXPECT_EQ(&ec.category(), &kit::ErrorCategory());
    EXPECT_STREQ(ec.category().name(), "tavrin.kit");
    EXPECT_EQ(ec.message(), r.err.message());
    for (const std::errc c : others) {
      EXPECT_EQ(ec == c, c == r.condition) << std::make_error_code(c).message();
    }
    const kit::Error wrapped = kit::Errorf("b: %w", kit::Errorf("a: %w", r.err));
    EXPECT_EQ(wrapped.code(), ec) << "lost through two wraps";
    EXPECT_EQ(kit::Errorf("text only: %s", r.err).code(), kit::Errc::unspecified);
  }

  // Real paths, not only the values: a cancelled context, a channel closed twice.
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  cancel();
  EXPECT_EQ(ctx.Err().code(), std::errc::operation_canceled);
  auto ch = kit::Channel<int>::Make(1);
  ASSERT_FALSE(ch.Close());
  EXPECT_EQ(ch.Close().code(), kit::Errc::close_of_closed);
}

TEST(KitError, ErrorCodesOfNoneKindlessAndForeignErrors) {
  EXPECT_FALSE(kit::Error().code());
  EXPECT_EQ(kit::Error().code(), std::error_code());

  // An error without a kind is never code 0.
  const kit::Error plain = kit::Errorf("x: %w", kit::New("plain"));
  EXPECT_TRUE(plain.code());
  EXPECT_EQ(plain.code(), kit::Errc::unspecified);
  EXPECT_EQ(plain.code().message(), "unspecified error");

  // The value 1 of two categories is two kinds.
  EXPECT_NE(kit::make_error_code(kit::Errc::unspecified),
            std::error_code(1, std::generic_category()));

  // A foreign code travels as an error and comes back whole.
  const std::error_code refused = std::make_error_code(std::errc::connection_refused);
  const kit::Error carried = kit::FromErrorCode(refused);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried.message(), refused.message());
  EXPECT_EQ(carried.code(), refused);
  const kit::Error outer = kit::Errorf("dial %s: %w", "db", carried);
  EXPECT_EQ(outer.code(), std::errc::connection_refused);
  EXPECT_TRUE(kit::Is(outer, carried));
  EXPECT_FALSE(kit::FromErrorCode(std::error_code()));

  // Wrappers without a kind of their own pass on the kind they wrap.
  const kit::Error inner = kit::New("inner", kit::Errc::canceled);
  const kit::Error kinded = kit::New("outer", std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(kit::Errorf("%w", inner).code(), kit::Errc::canceled);
  EXPECT_EQ(kit::Wrap("w", kinded).code(), std::errc::timed_out);
}

TEST(KitError, IsFollowsTheChainByIdentityNotText) {
  const kit::Error base = kit::New("disk full");
  const kit::Error mid = kit::Errorf("read %s: %w", std::string("blk"), base);
  const kit::Error top = kit::Errorf("load cfg: %w", mid);

  EXPECT_EQ(top.message(), "load cfg: read blk: disk full");
  EXPECT_EQ(top.Unwrap(), mid);
  EXPECT_EQ(top.Unwrap().Unwrap(), base);
  EXPECT_FALSE(base.Unwrap());

  EXPECT_TRUE(kit::Is(top, base));
  EXPECT_TRUE(kit::Is(top, mid));
  EXPECT_TRUE(kit::Is(top, top));
  const kit::Error copy = base;
  EXPECT_TRUE(kit::Is(top, copy));

  // Same text, different identity: never found, at any depth.
  EXPECT_FALSE(kit::Is(top, kit::New("disk full")));
  EXPECT_FALSE(kit::Is(top, kit::New(std::string(top.message()))));
  EXPECT_NE(kit::New("disk full"), base);
  // Nothing below the wrapped error is found from above only.
  EXPECT_FALSE(kit::Is(base, top));

  // None: Is(x, none) only for none; none contains nothing.
  EXPECT_FALSE(kit::Is(top, kit::Error()));
  EXPECT_TRUE(kit::Is(kit::Error(), kit::Error()));
  EXPECT_FALSE(kit::Is(kit::Error(), base));
  EXPECT_TRUE(kit::Error().message().empty());
}

}  // namespace
