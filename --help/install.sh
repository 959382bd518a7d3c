cmake -S . -B build/install -DTAVRIN_BUILD_TESTS=OFF
cmake --install build/install --prefix /opt/tavrin
