include(FetchContent)
FetchContent_Declare(tavrin
  URL      file:///path/to/tavrin-0.2.0.tar.gz
  URL_HASH SHA256=<the hash in tavrin-0.2.0.tar.gz.sha256>)
FetchContent_MakeAvailable(tavrin)
target_link_libraries(app PRIVATE tavrin::tavrin)
