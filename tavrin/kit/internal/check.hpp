// TAVRIN_DCHECK: a debug check of an invariant the code relies on. Not API.
//
//   TAVRIN_DCHECK(state_ != kDone);
//
// On in builds without NDEBUG, and wherever TAVRIN_DEBUG_CHECKS is 1 (the
// project's tsan and asan presets set it); off where NDEBUG is set, unless
// TAVRIN_DEBUG_CHECKS is 1, and wherever TAVRIN_DEBUG_CHECKS is 0. Off, the
// condition is compiled (so it stays correct) but never evaluated: it costs
// nothing. On, a false condition prints the check, its file and line to
// stderr and aborts: an invariant that does not hold is a bug in tavrin, not
// something a caller can handle.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(TAVRIN_DEBUG_CHECKS)
#define TAVRIN_DEBUG_CHECKS_ON (TAVRIN_DEBUG_CHECKS != 0)
#elif defined(NDEBUG)
#define TAVRIN_DEBUG_CHECKS_ON 0
#else
#define TAVRIN_DEBUG_CHECKS_ON 1
#endif

namespace tavrin::kit::internal {

inline constexpr bool kDebugChecks = TAVRIN_DEBUG_CHECKS_ON;

[[noreturn]] inline void debugCheckFailed(const char* check, const char* file, int line) noexcept {
  std::fprintf(stderr, "tavrin: debug check failed: %s (%s:%d)\n", check, file, line);
  std::abort();
}

}  // namespace tavrin::kit::internal

#define TAVRIN_DCHECK(cond)                                                   \
  do {                                                                        \
    if constexpr (::tavrin::kit::internal::kDebugChecks) {                    \
      if (!static_cast<bool>(cond))                                           \
        ::tavrin::kit::internal::debugCheckFailed(#cond, __FILE__, __LINE__); \
    }                                                                         \
  } while (0)
