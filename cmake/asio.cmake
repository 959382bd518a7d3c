# The optional tavrin::asio component: a topic's feeds and publishes as asio
# asynchronous operations, and asio executors as lane executors, over
# standalone asio (asio::asio, see tavrinAsioLibrary.cmake). Included from
# the top-level CMakeLists.txt right after the core library; the core target
# tavrin::tavrin never depends on anything defined here.
#
# When asio is found: the INTERFACE target tavrin_asio (tavrin::asio), its
# header installed in an export set of its own (tavrinAsioTargets), so that
# find_package(tavrin COMPONENTS asio) works; with TAVRIN_BUILD_TESTS, its
# header check, unit tests, example and benchmark.

include("${CMAKE_CURRENT_LIST_DIR}/tavrinAsioLibrary.cmake")
set(TAVRIN_ASIO_COMPONENT ${TAVRIN_ASIO_LIBRARY_FOUND})

if(NOT TAVRIN_ASIO_COMPONENT)
  message(STATUS "tavrin: standalone asio (1.22 or later) not found: the asio component is not built")
else()
  set(TAVRIN_ASIO_HEADERS tavrin/asio.hpp)

  add_library(tavrin_asio INTERFACE)
  add_library(tavrin::asio ALIAS tavrin_asio)
  set_target_properties(tavrin_asio PROPERTIES EXPORT_NAME asio)
  target_sources(tavrin_asio INTERFACE
    FILE_SET HEADERS
    BASE_DIRS "${PROJECT_SOURCE_DIR}"
    FILES ${TAVRIN_ASIO_HEADERS})
  target_link_libraries(tavrin_asio INTERFACE tavrin::tavrin asio::asio)

  if(TAVRIN_INSTALL)
    install(TARGETS tavrin_asio
      EXPORT tavrinAsioTargets
      FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    install(EXPORT tavrinAsioTargets
      NAMESPACE tavrin::
      DESTINATION "${TAVRIN_CMAKE_DIR}")
    # Consumers find asio the same way.
    install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavrinAsioLibrary.cmake"
      DESTINATION "${TAVRIN_CMAKE_DIR}")
  endif()
endif()

# The developer targets need what the top-level file sets up after the
# library (GoogleTest, the warning and executable helpers): define them once
# it is done.
function(_tavrin_asio_developer_targets)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  # tests/packaging_test.cpp: whether the asio header is installed.
  target_compile_definitions(tavrin_tests PRIVATE
    "TAVRIN_ASIO_COMPONENT=$<BOOL:${TAVRIN_ASIO_COMPONENT}>")
  if(NOT TAVRIN_ASIO_COMPONENT)
    return()
  endif()

  # tavrin's own asio targets use none of asio's deprecated names, and prove
  # tavrin/asio.hpp uses none either.
  tavrin_header_check(tavrin_asio_header_check tavrin::asio ${TAVRIN_ASIO_HEADERS})
  target_compile_definitions(tavrin_asio_header_check PRIVATE ASIO_NO_DEPRECATED)

  # The example of the README's "With asio".
  tavrin_executable(example_asio_feed examples/asio_feed.cpp)
  target_link_libraries(example_asio_feed PRIVATE tavrin::asio)
  target_compile_definitions(example_asio_feed PRIVATE ASIO_NO_DEPRECATED)
  add_test(NAME example.asio_feed COMMAND example_asio_feed)
  set_tests_properties(example.asio_feed PROPERTIES
    TIMEOUT 120 LABELS "example;asio;concurrency")

  tavrin_executable(tavrin_asio_tests
    tests/asio/feed_test.cpp
    tests/asio/publish_test.cpp
    tests/asio/executor_test.cpp)
  target_link_libraries(tavrin_asio_tests PRIVATE tavrin::asio GTest::gtest_main)
  target_compile_definitions(tavrin_asio_tests PRIVATE ASIO_NO_DEPRECATED)
  # asio brackets a handler it runs inline with standalone fences, which
  # GCC's ThreadSanitizer build warns about; they order nothing across
  # threads (asio's queues hand handlers over under a mutex, which the
  # sanitizer sees).
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    target_compile_options(tavrin_asio_tests PRIVATE -Wno-tsan)
    target_compile_options(example_asio_feed PRIVATE -Wno-tsan)
  endif()
  # A Feed consumed by a coroutine on a loop against one iterated by a
  # thread, per message, in the perf suite (bench/run sets them side by
  # side).
  target_sources(tavrin_bench PRIVATE bench/asio_bench.cpp)
  target_link_libraries(tavrin_bench PRIVATE tavrin::asio)
  target_compile_definitions(tavrin_bench PRIVATE TAVRIN_BENCH_ASIO=1)

  gtest_discover_tests(tavrin_asio_tests
    DISCOVERY_TIMEOUT 60
    TEST_LIST tavrin_asio_tests_TESTS
    PROPERTIES TIMEOUT 300)
  # Two labels: asio, and concurrency (so the tsan preset runs them too).
  # Set after discovery: gtest_discover_tests flattens a list-valued property.
  file(WRITE "${PROJECT_BINARY_DIR}/tavrin_asio_tests_labels.cmake"
"if(tavrin_asio_tests_TESTS)
  set_tests_properties(\${tavrin_asio_tests_TESTS} PROPERTIES LABELS \"asio;concurrency\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${PROJECT_BINARY_DIR}/tavrin_asio_tests_labels.cmake")
endfunction()
cmake_language(DEFER CALL _tavrin_asio_developer_targets)
