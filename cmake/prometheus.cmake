# The optional tavrin::prometheus component: a topic's statistics as
# Prometheus metrics, over prometheus-cpp (prometheus-cpp::core, see
# tavrinPrometheusClient.cmake). Included from the top-level CMakeLists.txt
# right after the core library; the core target tavrin::tavrin never depends
# on anything defined here.
#
# When prometheus-cpp is found: the INTERFACE target tavrin_prometheus
# (tavrin::prometheus), its header installed in an export set of its own
# (tavrinPrometheusTargets), so that find_package(tavrin COMPONENTS
# prometheus) works; with TAVRIN_BUILD_TESTS, its header check, unit and
# server tests, example, and its rows in the perf suite (tavrin_bench).

include("${CMAKE_CURRENT_LIST_DIR}/tavrinPrometheusClient.cmake")
set(TAVRIN_PROMETHEUS_COMPONENT ${TAVRIN_PROMETHEUS_CLIENT_FOUND})

if(NOT TAVRIN_PROMETHEUS_COMPONENT)
  message(STATUS "tavrin: prometheus-cpp not found: the prometheus component is not built")
else()
  set(TAVRIN_PROMETHEUS_HEADERS tavrin/prometheus.hpp)

  add_library(tavrin_prometheus INTERFACE)
  add_library(tavrin::prometheus ALIAS tavrin_prometheus)
  set_target_properties(tavrin_prometheus PROPERTIES EXPORT_NAME prometheus)
  target_sources(tavrin_prometheus INTERFACE
    FILE_SET HEADERS
    BASE_DIRS "${PROJECT_SOURCE_DIR}"
    FILES ${TAVRIN_PROMETHEUS_HEADERS})
  # The header needs only the client's core (Collectable, MetricFamily); how
  # the metrics are served (prometheus-cpp::pull's Exposer, or a push) is
  # the application's choice.
  target_link_libraries(tavrin_prometheus INTERFACE tavrin::tavrin prometheus-cpp::core)

  if(TAVRIN_INSTALL)
    install(TARGETS tavrin_prometheus
      EXPORT tavrinPrometheusTargets
      FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    install(EXPORT tavrinPrometheusTargets
      NAMESPACE tavrin::
      DESTINATION "${TAVRIN_CMAKE_DIR}")
    # Consumers find the client the same way.
    install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavrinPrometheusClient.cmake"
      DESTINATION "${TAVRIN_CMAKE_DIR}")
  endif()
endif()

# The developer targets need what the top-level file sets up after the
# library (GoogleTest, the warning and executable helpers): define them once
# it is done.
function(_tavrin_prometheus_developer_targets)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  # tests/packaging_test.cpp: whether the prometheus header is installed.
  target_compile_definitions(tavrin_tests PRIVATE
    "TAVRIN_PROMETHEUS_COMPONENT=$<BOOL:${TAVRIN_PROMETHEUS_COMPONENT}>")
  if(NOT TAVRIN_PROMETHEUS_COMPONENT)
    return()
  endif()

  tavrin_header_check(tavrin_prometheus_header_check tavrin::prometheus
    ${TAVRIN_PROMETHEUS_HEADERS})

  # The example of docs/prometheus.md: it prints what a scrape would read.
  tavrin_executable(example_prometheus_topic examples/prometheus_topic.cpp)
  target_link_libraries(example_prometheus_topic PRIVATE tavrin::prometheus prometheus-cpp::pull)
  add_test(NAME example.prometheus_topic
    COMMAND example_prometheus_topic --listen 127.0.0.1:0 --seconds 1)
  set_tests_properties(example.prometheus_topic PROPERTIES
    TIMEOUT 120 LABELS "example;prometheus;concurrency"
    PASS_REGULAR_EXPRESSION "tavrin_messages_delivered_total\\{topic=\"orders\"\\} [1-9]")

  # Registering a topic through its unique_ptr must fail to compile, with
  # tavrin's own message (prometheus-cpp's headers are in the compiler's
  # own search path where its Debian package installs them).
  add_test(NAME compile_fail.prometheus_unique_ptr
    COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only
            -I "${PROJECT_SOURCE_DIR}" -I "${TAVRIN_GENERATED_INCLUDE}"
            "${PROJECT_SOURCE_DIR}/tests/compile_fail/prometheus_unique_ptr.cpp")
  set_tests_properties(compile_fail.prometheus_unique_ptr PROPERTIES
    PASS_REGULAR_EXPRESSION "tavrin: [^\n]*unique_ptr" LABELS "compile_fail;prometheus")

  # The collector's unit tests, and the end-to-end test against a real
  # Prometheus server (skipped, saying so, where the server is not
  # installed: tools/deps.list installs it).
  find_program(TAVRIN_PROMETHEUS_SERVER prometheus)
  mark_as_advanced(TAVRIN_PROMETHEUS_SERVER)
  if(NOT TAVRIN_PROMETHEUS_SERVER)
    set(TAVRIN_PROMETHEUS_SERVER "prometheus")
  endif()
  tavrin_executable(tavrin_prometheus_tests
    tests/prometheus/collector_test.cpp
    tests/prometheus/server_test.cpp)
  target_link_libraries(tavrin_prometheus_tests PRIVATE
    tavrin::prometheus prometheus-cpp::pull GTest::gtest_main)
  target_compile_definitions(tavrin_prometheus_tests PRIVATE
    "TAVRIN_PROMETHEUS_SERVER=\"${TAVRIN_PROMETHEUS_SERVER}\"")
  gtest_discover_tests(tavrin_prometheus_tests
    DISCOVERY_TIMEOUT 60
    TEST_LIST tavrin_prometheus_tests_TESTS
    PROPERTIES TIMEOUT 300)
  # Two labels: prometheus, and concurrency (so the tsan preset runs them
  # too). Set after discovery: gtest_discover_tests flattens a list-valued
  # property.
  file(WRITE "${PROJECT_BINARY_DIR}/tavrin_prometheus_tests_labels.cmake"
"if(tavrin_prometheus_tests_TESTS)
  set_tests_properties(\${tavrin_prometheus_tests_TESTS} PROPERTIES LABELS \"prometheus;concurrency\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${PROJECT_BINARY_DIR}/tavrin_prometheus_tests_labels.cmake")

  # The publish rows with a TopicMetrics scraping the topic, in the perf
  # suite beside the same rows without (bench/run sets them side by side).
  target_sources(tavrin_bench PRIVATE bench/prometheus_bench.cpp)
  target_link_libraries(tavrin_bench PRIVATE tavrin::prometheus)
  target_compile_definitions(tavrin_bench PRIVATE TAVRIN_BENCH_PROMETHEUS=1)
endfunction()
cmake_language(DEFER CALL _tavrin_prometheus_developer_targets)
