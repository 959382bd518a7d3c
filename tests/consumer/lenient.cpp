// Built without warning options of its own. `unused` is deliberately unused:
// were tavrin to force -Wextra -Werror on its users, this file would not build.
#include <tavrin/kit/error.hpp>

int LenientUse(int unused) {
  const tavrin::kit::Error err = tavrin::kit::New("lenient");
  return err.message() == "lenient" ? 0 : 1;
}
