# Provides prometheus-cpp::core, the Prometheus client library, for tavrin's
# prometheus component: at build time and, installed beside tavrin's package
# files, for consumers. Uses prometheus-cpp's own CMake package (Debian:
# prometheus-cpp-dev). Sets TAVRIN_PROMETHEUS_CLIENT_FOUND.

set(TAVRIN_PROMETHEUS_CLIENT_FOUND FALSE)
if(NOT TARGET prometheus-cpp::core)
  find_package(prometheus-cpp CONFIG QUIET)
endif()
if(TARGET prometheus-cpp::core)
  set(TAVRIN_PROMETHEUS_CLIENT_FOUND TRUE)
endif()
