# Provides asio::asio, standalone asio (header-only, `#include <asio.hpp>`,
# namespace asio), for tavrin's asio component: at build time and, installed
# beside tavrin's package files, for consumers. asio has no CMake package of
# its own (Debian: libasio-dev installs only the headers), so the header is
# found and an imported INTERFACE target made over it; a project that
# already has a target asio::asio (its own, or a package manager's) keeps
# it. Needs asio 1.22 or later (the version tavrin's tests run against).
# -DCMAKE_DISABLE_FIND_PACKAGE_asio=ON leaves asio unfound, as it would a
# package. Sets TAVRIN_ASIO_LIBRARY_FOUND.

set(TAVRIN_ASIO_LIBRARY_FOUND FALSE)
if(TARGET asio::asio)
  set(TAVRIN_ASIO_LIBRARY_FOUND TRUE)
  return()
endif()
if(CMAKE_DISABLE_FIND_PACKAGE_asio)
  return()
endif()

find_path(TAVRIN_ASIO_INCLUDE_DIR asio.hpp)
mark_as_advanced(TAVRIN_ASIO_INCLUDE_DIR)
if(NOT TAVRIN_ASIO_INCLUDE_DIR OR NOT EXISTS "${TAVRIN_ASIO_INCLUDE_DIR}/asio/version.hpp")
  return()
endif()
# asio/version.hpp: "#define ASIO_VERSION 102201 // 1.22.1".
file(STRINGS "${TAVRIN_ASIO_INCLUDE_DIR}/asio/version.hpp" _tavrin_asio_version
  REGEX "^#define ASIO_VERSION [0-9]+")
string(REGEX REPLACE "^#define ASIO_VERSION ([0-9]+).*" "\\1" _tavrin_asio_version
  "${_tavrin_asio_version}")
if(NOT _tavrin_asio_version OR _tavrin_asio_version LESS 102200)
  message(STATUS "tavrin: asio at ${TAVRIN_ASIO_INCLUDE_DIR} is older than 1.22")
  return()
endif()

find_package(Threads REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
# ASIO_STANDALONE: this is asio without Boost (asio also infers it, but a
# build that has Boost on its path must not be steered the other way).
# ASIO_NO_DEPRECATED is left to the project: setting it here would remove
# asio's deprecated names from every consumer's code; tavrin's own targets
# set it, so tavrin/asio.hpp uses none of them.
set_target_properties(asio::asio PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_ASIO_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
set(TAVRIN_ASIO_LIBRARY_FOUND TRUE)
