export PKG_CONFIG_PATH=/opt/tavrin/share/pkgconfig
pkg-config --exists 'tavrin >= 0.2' || echo "tavrin 0.2 or later is needed"
c++ -std=c++20 $(pkg-config --cflags tavrin) -c app.cpp   # -I... -pthread
c++ app.o -o app $(pkg-config --libs tavrin)              # -pthread
