# Provides cnats::nats, the NATS C client, for tavrin's nats component: at
# build time and, installed beside tavrin's package files, for consumers.
#
# The client's own CMake package is used when it loads. Some distributions
# ship a broken one (Debian's names a static library it does not install,
# and loading it is a fatal error), so it is first loaded in a separate
# CMake process; if that fails, the shared library and its header are found
# directly instead. Sets TAVRIN_NATS_CLIENT_FOUND.

set(TAVRIN_NATS_CLIENT_FOUND FALSE)
if(TARGET cnats::nats)
  set(TAVRIN_NATS_CLIENT_FOUND TRUE)
  return()
endif()

set(_tavrin_cnats_suffixes cmake/cnats lib/cmake/cnats lib64/cmake/cnats share/cmake/cnats)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(PREPEND _tavrin_cnats_suffixes "lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/cnats")
endif()
find_path(TAVRIN_CNATS_CONFIG_DIR cnats-config.cmake
  HINTS ${cnats_DIR}
  PATHS ${CMAKE_PREFIX_PATH} ${CMAKE_SYSTEM_PREFIX_PATH}
  PATH_SUFFIXES ${_tavrin_cnats_suffixes})
mark_as_advanced(TAVRIN_CNATS_CONFIG_DIR)

set(_tavrin_cnats_loads FALSE)
if(TAVRIN_CNATS_CONFIG_DIR)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DCONFIG=${TAVRIN_CNATS_CONFIG_DIR}/cnats-config.cmake"
            -P "${CMAKE_CURRENT_LIST_DIR}/tavrinNatsProbe.cmake"
    RESULT_VARIABLE _tavrin_cnats_rc OUTPUT_QUIET ERROR_QUIET)
  if(_tavrin_cnats_rc EQUAL 0)
    set(_tavrin_cnats_loads TRUE)
  endif()
endif()

if(_tavrin_cnats_loads)
  find_package(cnats CONFIG QUIET HINTS "${TAVRIN_CNATS_CONFIG_DIR}")
  if(cnats_FOUND AND TARGET cnats::nats)
    set(TAVRIN_NATS_CLIENT_FOUND TRUE)
    return()
  endif()
endif()

find_path(TAVRIN_NATS_INCLUDE_DIR nats/nats.h)
find_library(TAVRIN_NATS_LIBRARY NAMES nats)
mark_as_advanced(TAVRIN_NATS_INCLUDE_DIR TAVRIN_NATS_LIBRARY)
if(TAVRIN_NATS_INCLUDE_DIR AND TAVRIN_NATS_LIBRARY)
  add_library(cnats::nats UNKNOWN IMPORTED)
  set_target_properties(cnats::nats PROPERTIES
    IMPORTED_LOCATION "${TAVRIN_NATS_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_NATS_INCLUDE_DIR}")
  set(TAVRIN_NATS_CLIENT_FOUND TRUE)
endif()
