#include <tavrin/version.hpp>

#if TAVRIN_VERSION < 200  // major * 10000 + minor * 100 + patch
#error "tavrin 0.2 or later is needed"
#endif
// TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_VERSION_PATCH,
// TAVRIN_VERSION_STRING ("0.2.0") are defined too.
