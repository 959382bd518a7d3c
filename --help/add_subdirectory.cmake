add_subdirectory(third_party/tavrin)
target_link_libraries(app PRIVATE tavrin::tavrin)
