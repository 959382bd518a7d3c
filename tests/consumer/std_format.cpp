// The std::format formatter of kit::Error, built by tools/package-test
// wherever a standard library has a <format> to build it with (g++ 12's has
// none; libc++ 16 has one behind -fexperimental-library, which does not
// announce it in __cpp_lib_format, so the test asks for the formatter with
// TAVRIN_WITH_STD_FORMAT=1). Exits 0 only when each row prints as expected:
// the message, all of it, nothing for none, with a string's options.
#include <tavrin/kit/error.hpp>

#include <cstdio>
#include <string>

#if !TAVRIN_WITH_STD_FORMAT
#error "built without the std::format formatter"
#endif

namespace kit = tavrin::kit;

int main() {
  struct Row {
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {std::format("{}", kit::Errorf("save %s: %w", "notes", kit::New("disk full"))),
       "save notes: disk full"},
      {std::format("{}", kit::Error()), ""},
      {std::format("{}", kit::New(std::string("a\0b", 3))), std::string("a\0b", 3)},
      {std::format("[{:>6}][{:<4}][{:.2}]", kit::New("ab"), kit::New("cd"), kit::New("xyz")),
       "[    ab][cd  ][xy]"},
  };
  int failures = 0;
  for (const Row& r : rows) {
    if (r.got != r.want) {
      std::fprintf(stderr, "std_format: got [%s], want [%s]\n", r.got.c_str(), r.want.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
