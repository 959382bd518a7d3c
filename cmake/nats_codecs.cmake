# The optional codec components of tavrin::nats, each over a library of its
# own and each built only where that library (and the nats component) is:
#
#   tavrin::nats_json      tavrin/nats/json.hpp, JsonCodec<T>, over nlohmann's
#                          JSON library (nlohmann_json::nlohmann_json, see
#                          tavrinJsonLibrary.cmake);
#   tavrin::nats_protobuf  tavrin/nats/protobuf.hpp, ProtobufCodec<T>, over the
#                          protocol buffers runtime (protobuf::libprotobuf, see
#                          tavrinProtobufLibrary.cmake).
#
# Included from the top-level CMakeLists.txt after nats.cmake. Each is an
# INTERFACE target over tavrin::nats and its library, its header installed in
# an export set of its own (tavrinNatsJsonTargets, tavrinNatsProtobufTargets),
# so that find_package(tavrin COMPONENTS nats_json nats_protobuf) works. With
# TAVRIN_BUILD_TESTS: header checks, the codec tests (two processes through a
# real nats-server, the other one tavrin_nats_codec_peer) and the examples;
# the protobuf tests and example also need protoc to generate their messages.

set(TAVRIN_NATS_JSON_COMPONENT FALSE)
set(TAVRIN_NATS_PROTOBUF_COMPONENT FALSE)
if(TAVRIN_NATS_COMPONENT)
  include("${CMAKE_CURRENT_LIST_DIR}/tavrinJsonLibrary.cmake")
  include("${CMAKE_CURRENT_LIST_DIR}/tavrinProtobufLibrary.cmake")
  set(TAVRIN_NATS_JSON_COMPONENT ${TAVRIN_JSON_LIBRARY_FOUND})
  set(TAVRIN_NATS_PROTOBUF_COMPONENT ${TAVRIN_PROTOBUF_LIBRARY_FOUND})
  if(NOT TAVRIN_NATS_JSON_COMPONENT)
    message(STATUS "tavrin: nlohmann_json (3.11 or later) not found: the nats_json component is not built")
  endif()
  if(NOT TAVRIN_NATS_PROTOBUF_COMPONENT)
    message(STATUS "tavrin: protobuf not found: the nats_protobuf component is not built")
  endif()
endif()

# _tavrin_nats_codec(NAME EXPORT_SET HEADER LIBRARY FINDER): the INTERFACE
# target tavrin_NAME (tavrin::NAME) and its install rules.
function(_tavrin_nats_codec name export_set header library finder)
  add_library(tavrin_${name} INTERFACE)
  add_library(tavrin::${name} ALIAS tavrin_${name})
  set_target_properties(tavrin_${name} PROPERTIES EXPORT_NAME ${name})
  target_sources(tavrin_${name} INTERFACE
    FILE_SET HEADERS
    BASE_DIRS "${PROJECT_SOURCE_DIR}"
    FILES ${header})
  target_link_libraries(tavrin_${name} INTERFACE tavrin::nats ${library})
  if(TAVRIN_INSTALL)
    install(TARGETS tavrin_${name}
      EXPORT ${export_set}
      FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    install(EXPORT ${export_set}
      NAMESPACE tavrin::
      DESTINATION "${TAVRIN_CMAKE_DIR}")
    # Consumers find the library the same way.
    install(FILES "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${finder}"
      DESTINATION "${TAVRIN_CMAKE_DIR}")
  endif()
endfunction()

if(TAVRIN_NATS_JSON_COMPONENT)
  _tavrin_nats_codec(nats_json tavrinNatsJsonTargets tavrin/nats/json.hpp
    nlohmann_json::nlohmann_json tavrinJsonLibrary.cmake)
endif()
if(TAVRIN_NATS_PROTOBUF_COMPONENT)
  _tavrin_nats_codec(nats_protobuf tavrinNatsProtobufTargets tavrin/nats/protobuf.hpp
    protobuf::libprotobuf tavrinProtobufLibrary.cmake)
endif()

# The developer targets need what the top-level file sets up after the
# library (GoogleTest, the warning and executable helpers): define them once
# it is done.
function(_tavrin_nats_codecs_developer_targets)
  if(NOT TAVRIN_BUILD_TESTS)
    return()
  endif()
  # tests/packaging_test.cpp: whether the codec headers are installed.
  target_compile_definitions(tavrin_tests PRIVATE
    "TAVRIN_NATS_JSON_COMPONENT=$<BOOL:${TAVRIN_NATS_JSON_COMPONENT}>"
    "TAVRIN_NATS_PROTOBUF_COMPONENT=$<BOOL:${TAVRIN_NATS_PROTOBUF_COMPONENT}>")

  # What the codec tests and the peer are built with: each component found,
  # and for protobuf also protoc, which makes the tests' message classes.
  set(_libs)
  set(_defs)
  set(_tests)
  if(TAVRIN_NATS_JSON_COMPONENT)
    tavrin_header_check(tavrin_nats_json_header_check tavrin::nats_json tavrin/nats/json.hpp)
    list(APPEND _libs tavrin::nats_json)
    list(APPEND _defs TAVRIN_CODECS_JSON=1)
    list(APPEND _tests tests/nats/json_test.cpp)

    tavrin_executable(example_nats_json examples/nats_json.cpp)
    target_link_libraries(example_nats_json PRIVATE tavrin::nats_json)
  endif()
  if(TAVRIN_NATS_PROTOBUF_COMPONENT)
    tavrin_header_check(tavrin_nats_protobuf_header_check tavrin::nats_protobuf
      tavrin/nats/protobuf.hpp)
    if(NOT TARGET protobuf::protoc)
      message(STATUS "tavrin: protoc not found: the nats_protobuf tests and example are not built")
    elseif(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
      # protobuf's headers change the layout of a message's map fields under
      # ThreadSanitizer (map_field.h adds members), so code built with it
      # does not match a library built without it, as Debian's is: a
      # message with a map (google.protobuf.Struct) crashes. The codec holds
      # no shared state; its tests run in the other builds.
      message(STATUS "tavrin: the nats_protobuf tests are not built with ThreadSanitizer")
    else()
      # The messages of the tests and of the example, generated under the
      # build tree as <path of the .proto>.pb.h; the generated code is
      # protoc's, so it is built without tavrin's warnings.
      add_library(tavrin_test_protos STATIC)
      protobuf_generate(TARGET tavrin_test_protos LANGUAGE cpp
        PROTOS tests/nats/codec_test.proto tests/nats/codec_required.proto examples/shop.proto
        IMPORT_DIRS "${PROJECT_SOURCE_DIR}"
        PROTOC_OUT_DIR "${PROJECT_BINARY_DIR}/protos")
      target_include_directories(tavrin_test_protos PUBLIC "${PROJECT_BINARY_DIR}/protos")
      target_link_libraries(tavrin_test_protos PUBLIC protobuf::libprotobuf)
      list(APPEND _libs tavrin::nats_protobuf tavrin_test_protos)
      list(APPEND _defs TAVRIN_CODECS_PROTOBUF=1)
      list(APPEND _tests tests/nats/protobuf_test.cpp)

      tavrin_executable(example_nats_protobuf examples/nats_protobuf.cpp)
      target_link_libraries(example_nats_protobuf PRIVATE tavrin::nats_protobuf tavrin_test_protos)
    endif()
  endif()
  # A codec of a type it cannot carry fails to compile with tavrin's own
  # message (the libraries' headers are in the compiler's own search path
  # where Debian installs them; any other directory is passed on).
  set(_flags)
  foreach(_lib IN ITEMS cnats::nats nlohmann_json::nlohmann_json protobuf::libprotobuf)
    if(TARGET ${_lib})
      get_target_property(_dirs ${_lib} INTERFACE_INCLUDE_DIRECTORIES)
      foreach(_dir IN LISTS _dirs)
        if(_dir)
          list(APPEND _flags -I "${_dir}")
        endif()
      endforeach()
    endif()
  endforeach()
  foreach(_case IN ITEMS 0:json:JSON:JsonCodec 1:protobuf:PROTOBUF:ProtobufCodec)
    string(REPLACE ":" ";" _parts "${_case}")
    list(GET _parts 0 _n)
    list(GET _parts 1 _name)
    list(GET _parts 2 _component)
    list(GET _parts 3 _codec)
    if(TAVRIN_NATS_${_component}_COMPONENT)
      add_test(NAME compile_fail.nats_${_name}_wrong_type
        COMMAND "${CMAKE_CXX_COMPILER}" -std=c++20 -fsyntax-only -DCASE=${_n}
                -I "${PROJECT_SOURCE_DIR}" -I "${TAVRIN_GENERATED_INCLUDE}" ${_flags}
                "${PROJECT_SOURCE_DIR}/tests/nats/compile_fail/codec_wrong_type.cpp")
      set_tests_properties(compile_fail.nats_${_name}_wrong_type PROPERTIES
        PASS_REGULAR_EXPRESSION "tavrin: ${_codec}<T> needs" LABELS "compile_fail;nats")
    endif()
  endforeach()

  if(NOT _tests)
    return()
  endif()

  tavrin_executable(tavrin_nats_codec_peer tests/nats/codec_peer.cpp)
  target_link_libraries(tavrin_nats_codec_peer PRIVATE ${_libs})
  target_compile_definitions(tavrin_nats_codec_peer PRIVATE ${_defs})

  tavrin_executable(tavrin_nats_codec_tests ${_tests})
  target_link_libraries(tavrin_nats_codec_tests PRIVATE ${_libs} GTest::gtest_main)
  target_compile_definitions(tavrin_nats_codec_tests PRIVATE ${_defs}
    "TAVRIN_NATS_CODEC_PEER=\"$<TARGET_FILE:tavrin_nats_codec_peer>\""
    "TAVRIN_NATS_EXAMPLE_DIR=\"${PROJECT_BINARY_DIR}\"")
  add_dependencies(tavrin_nats_codec_tests tavrin_nats_codec_peer)
  foreach(_example IN ITEMS example_nats_json example_nats_protobuf)
    if(TARGET ${_example})
      add_dependencies(tavrin_nats_codec_tests ${_example})
    endif()
  endforeach()

  gtest_discover_tests(tavrin_nats_codec_tests
    DISCOVERY_TIMEOUT 60
    TEST_LIST tavrin_nats_codec_tests_TESTS
    PROPERTIES TIMEOUT 300)
  # Two labels: nats, and concurrency (so the tsan preset runs them too).
  # Set after discovery: gtest_discover_tests flattens a list-valued property.
  file(WRITE "${PROJECT_BINARY_DIR}/tavrin_nats_codec_tests_labels.cmake"
"if(tavrin_nats_codec_tests_TESTS)
  set_tests_properties(\${tavrin_nats_codec_tests_TESTS} PROPERTIES LABELS \"nats;concurrency\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${PROJECT_BINARY_DIR}/tavrin_nats_codec_tests_labels.cmake")
endfunction()
cmake_language(DEFER CALL _tavrin_nats_codecs_developer_targets)
