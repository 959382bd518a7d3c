# Provides nlohmann_json::nlohmann_json, nlohmann's JSON library (header
# only), for tavrin's nats_json component: at build time and, installed
# beside tavrin's package files, for consumers. Uses the library's own CMake
# package (Debian: nlohmann-json3-dev); a project that already has the
# target keeps it. Needs 3.11 or later (the version tavrin's tests run
# against). -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON leaves it unfound.
# Sets TAVRIN_JSON_LIBRARY_FOUND.

set(TAVRIN_JSON_LIBRARY_FOUND FALSE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_package(nlohmann_json 3.11 CONFIG QUIET)
endif()
if(TARGET nlohmann_json::nlohmann_json)
  set(TAVRIN_JSON_LIBRARY_FOUND TRUE)
endif()
