# Provides protobuf::libprotobuf, the protocol buffers runtime, for tavrin's
# nats_protobuf component: at build time and, installed beside tavrin's
# package files, for consumers. Uses CMake's FindProtobuf, or the library's
# own CMake package where it installs one (Debian: libprotobuf-dev; protoc,
# which generates the message classes, is protobuf-compiler); a project that
# already has the target keeps it. -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON
# leaves it unfound. Sets TAVRIN_PROTOBUF_LIBRARY_FOUND.

set(TAVRIN_PROTOBUF_LIBRARY_FOUND FALSE)
if(NOT TARGET protobuf::libprotobuf)
  find_package(Protobuf QUIET)
endif()
if(TARGET protobuf::libprotobuf)
  set(TAVRIN_PROTOBUF_LIBRARY_FOUND TRUE)
endif()
