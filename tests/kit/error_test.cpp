// Error values: Errorf formatting and %w wrapping, Is through wrap chains.
#include "tavrin/kit/error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
      {"wrap of none", kit::Errorf("op: %w", kit::Error()), "op: ", {}},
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
