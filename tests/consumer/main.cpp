// Uses an installed tavrin: exits 0 only when the error kit behaves.
//
// `argc` is deliberately unused: were tavrin to force -Wextra -Werror on its
// consumers, this file would not build.
#include <tavrin/kit/error.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  (void)argv;
  const tavrin::kit::Error base = tavrin::kit::New("disk full");
  const tavrin::kit::Error err = tavrin::kit::Errorf("saving %s: %w", std::string("notes"), base);
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "consumer: FAILED: %s\n", what);
      ++failures;
    }
  };
  check(err.message() == "saving notes: disk full", "Errorf formats its message");
  check(tavrin::kit::Is(err, base), "Is finds the wrapped error");
  check(!tavrin::kit::Is(err, tavrin::kit::New("disk full")), "Is compares identity, not text");
  check(!tavrin::kit::Is(base, err), "Is does not look outward");
  if (failures == 0) std::printf("consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
