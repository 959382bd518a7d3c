# The optional tavrin::nats component: the bridge between tavrin's topics and
# a NATS server, over the NATS C client (cnats::nats, see
# tavrinNatsClient.cmake). Included
# from the top-level CMakeLists.txt right after the core library; the core
# target tavrin::tavrin never depends on anything defined here.
#
# When the client is found: the INTERFACE target tavrin_nats (tavrin::nats), its
# headers installed in an export set of their own (tavrinNatsTargets), so
# that find_package(tavrin COMPONENTS nats) works; with TAVRIN_BUILD_TESTS,
# its header check, unit tests, test peer, benchmarks and examples.

include("${CMAKE_CURRENT_LIST_DIR}/tavrinNatsClient.cmake")
set(TAVRIN_NATS_COMPONENT ${TAVRIN_NATS_CLIENT_FOUND})

if(NOT TAVRIN_NATS_COMPONENT)
  message(STATUS "tavrin: NATS C client (cnats) not found: the nats component is not built")
else()
  set(TAVRIN_NATS_HEADERS
    tavrin/nats.hpp
    tavrin/nats/codec.hpp
    tavrin/nats/connection.hpp
    tavrin/nats/export.hpp
    tavrin/nats/import.hpp
    tavrin/nats/jetstream.hpp
    tavrin/nats/stream.hpp
    tavrin/nats/durable_export.hpp
    tavrin/nats/durable_import.hpp)

  add_library(tavrin_nats INTERFACE)
  add_library(tavrin::nats ALIAS tavrin_nats)
  set_target_properties(tavrin_nats PROPERTIES EXPORT_NAME nats)
  target_sources(tavrin_nats INTERFACE
    FILE_SET HEADERS
    BASE_DIRS "${PROJECT_SOURCE_DIR}"
    FILES ${TAVRIN_NATS_HEADERS})
  target_link_libraries(tavrin_nats INTERFACE tavrin::tavrin cnats::nats)

  if(TAVRIN_INSTALL)
    install(TARGETS tavrin_nats
      EXPORT tavrinNatsTargets
      FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    install(EXPORT tavrinNatsTargets
      NAMESPACE tavrin::
      DESTINATION "${TAVRIN_CMAKE_DIR}")
    # Consumers find the client the same way.
    install(FILES
      "${CMAKE_CURRENT_LIST_DIR}/tavrinNatsClient.cmake"
      "${CMAKE_CURRENT_LIST_DIR}/tavrinNatsProbe.cmake"
      DESTINATION "${TAVRIN_CMAKE_DIR}")
  endif()
endif()

# The developer targets need what the top-level file sets up after the
# library (GoogleTest, the warning and executable helpers): define them once
# it is done.
function(_tavrin_nats_developer_targets)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  # tests/packaging_test.cpp: whether the nats headers are installed.
  target_compile_definitions(tavrin_tests PRIVATE
    "TAVRIN_NATS_COMPONENT=$<BOOL:${TAVRIN_NATS_COMPONENT}>")
  if(NOT TAVRIN_NATS_COMPONENT)
    return()
  endif()

  # Every nats header compiles on its own, with the strictest warnings.
  tavrin_header_check(tavrin_nats_header_check tavrin::nats ${TAVRIN_NATS_HEADERS})

  # The other process of the cross-process tests.
  tavrin_executable(tavrin_nats_peer tests/nats/peer.cpp)
  target_link_libraries(tavrin_nats_peer PRIVATE tavrin::nats)

  # The two-process example of docs/nats.md; the nats tests run it.
  foreach(_name IN ITEMS nats_export nats_import)
    tavrin_executable(example_${_name} examples/${_name}.cpp)
    target_link_libraries(example_${_name} PRIVATE tavrin::nats)
  endforeach()

  tavrin_executable(tavrin_nats_tests
    tests/nats/codec_test.cpp
    tests/nats/connection_test.cpp
    tests/nats/bridge_test.cpp
    tests/nats/export_test.cpp
    tests/nats/cluster_test.cpp
    tests/nats/examples_test.cpp
    tests/nats/import_test.cpp
    tests/nats/jetstream_test.cpp)
  target_link_libraries(tavrin_nats_tests PRIVATE tavrin::nats GTest::gtest_main)
  target_compile_definitions(tavrin_nats_tests PRIVATE
    "TAVRIN_NATS_PEER=\"$<TARGET_FILE:tavrin_nats_peer>\""
    "TAVRIN_NATS_EXAMPLE_EXPORT=\"$<TARGET_FILE:example_nats_export>\""
    "TAVRIN_NATS_EXAMPLE_IMPORT=\"$<TARGET_FILE:example_nats_import>\""
    "TAVRIN_NATS_DOC=\"${PROJECT_SOURCE_DIR}/docs/nats.md\"")
  add_dependencies(tavrin_nats_tests tavrin_nats_peer example_nats_export example_nats_import)
  # Every NATS call that returns a result is [[nodiscard]]: ignoring one
  # does not compile with -Werror=unused-result, one call per test.
  get_target_property(_nats_client_includes cnats::nats INTERFACE_INCLUDE_DIRECTORIES)
  set(_nats_client_flags)
  foreach(_dir IN LISTS _nats_client_includes)
    list(APPEND _nats_client_flags -I "${_dir}")
  endforeach()
  foreach(_case RANGE 8)
    add_test(NAME compile_fail.nats_ignored_result_${_case}
      COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only -Werror=unused-result
              -DCASE=${_case} -I "${PROJECT_SOURCE_DIR}" -I "${TAVRIN_GENERATED_INCLUDE}"
              ${_nats_client_flags}
              "${PROJECT_SOURCE_DIR}/tests/nats/compile_fail/ignored_result.cpp")
    set_tests_properties(compile_fail.nats_ignored_result_${_case} PROPERTIES
      PASS_REGULAR_EXPRESSION "nodiscard" LABELS "compile_fail;nats")
  endforeach()

  # A topic owned by a unique_ptr is refused by NewExport with a message
  # that says which forms it takes, not with a list of candidates.
  add_test(NAME compile_fail.nats_export_unique_ptr
    COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only
            -I "${PROJECT_SOURCE_DIR}" -I "${TAVRIN_GENERATED_INCLUDE}" ${_nats_client_flags}
            "${PROJECT_SOURCE_DIR}/tests/nats/compile_fail/export_unique_ptr.cpp")
  set_tests_properties(compile_fail.nats_export_unique_ptr PROPERTIES
    PASS_REGULAR_EXPRESSION "NewExport takes the topic by reference"
    LABELS "compile_fail;nats")

  # The libFuzzer targets of what the bridge reads from the network, built
  # with clang and run for a few seconds each (skipped without clang); once,
  # in the plain build: they carry their own sanitizers.
  if(NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    add_test(NAME NatsFuzz.DecodersOfReceivedBytes
      COMMAND "${PROJECT_SOURCE_DIR}/tests/nats/fuzz/run.sh" "${PROJECT_SOURCE_DIR}"
              "${PROJECT_BINARY_DIR}/nats_fuzz" 5)
    set_tests_properties(NatsFuzz.DecodersOfReceivedBytes PROPERTIES
      LABELS "nats;fuzz" SKIP_RETURN_CODE 77 TIMEOUT 600)
  endif()
  # The bridge against the raw client (not a CTest test): tavrin_nats_bench.
  tavrin_executable(tavrin_nats_bench bench/nats_bench.cpp)
  target_link_libraries(tavrin_nats_bench PRIVATE tavrin::nats benchmark::benchmark)

  gtest_discover_tests(tavrin_nats_tests
    DISCOVERY_TIMEOUT 60
    TEST_LIST tavrin_nats_tests_TESTS
    PROPERTIES TIMEOUT 300)
  # Two labels: nats, and concurrency (so the tsan preset runs them too).
  # Set after discovery: gtest_discover_tests flattens a list-valued property.
  file(WRITE "${PROJECT_BINARY_DIR}/tavrin_nats_tests_labels.cmake"
"if(tavrin_nats_tests_TESTS)
  set_tests_properties(\${tavrin_nats_tests_TESTS} PROPERTIES LABELS \"nats;concurrency\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${PROJECT_BINARY_DIR}/tavrin_nats_tests_labels.cmake")
endfunction()
cmake_language(DEFER CALL _tavrin_nats_developer_targets)
