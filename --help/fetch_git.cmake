include(FetchContent)
FetchContent_Declare(tavrin
  GIT_REPOSITORY /path/to/tavrin
  GIT_TAG        v0.2.0)
FetchContent_MakeAvailable(tavrin)
target_link_libraries(app PRIVATE tavrin::tavrin)
