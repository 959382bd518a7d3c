find_package(tavrin 0.2 REQUIRED)
target_link_libraries(app PRIVATE tavrin::tavrin)
