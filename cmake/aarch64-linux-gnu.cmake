# Cross-building for 64-bit ARM Linux (arm64) on a Debian machine with
# Debian's multiarch: the cross compiler of crossbuild-essential-arm64 and
# the arm64 development packages installed beside the machine's own
# (scripts/arm64-deps). Their headers live in /usr/include (shared) and
# /usr/include/aarch64-linux-gnu, their libraries in
# /usr/lib/aarch64-linux-gnu: the compiler searches both by itself, and
# CMake's searches are kept to the arm64 folders by the library
# architecture. The arm64 programs run here under QEMU's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")
# pkgconf's cross wrapper reads the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Libraries and headers only from the arm64 folders and the shared headers;
# programs (the build's tools) from the machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/include/x86_64-linux-gnu)
