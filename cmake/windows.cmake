# What the Windows build needs besides the Linux one's packages: {fmt} in
# header-only mode (Debian ships no Windows build of it), the header-only
# libraries the Linux build finds in /usr/include (copied by
# scripts/windows-deps, so /usr/include itself is never searched), Expat linked
# statically, the Windows libraries behind Asio, OpenSSL and the platform
# layer, and executables that need no DLL beside them.

find_path(ORBISK_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
find_path(ORBISK_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(ORBISK_STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
# Everything links fmt::fmt, so it carries the other header-only libraries'
# folders too (as system headers, as /usr/include is on Linux).
target_include_directories(fmt::fmt SYSTEM INTERFACE ${ORBISK_FMT_INCLUDE_DIR} ${ORBISK_ASIO_INCLUDE_DIR}
  ${ORBISK_STB_INCLUDE_DIR})

# Without it expat.h declares its functions as imported from a DLL.
set_property(TARGET EXPAT::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

# Windows 10 and later; Asio and the platform layer read it.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

# Asio's select-based reactor instead of I/O completion ports. Under Wine the
# completion-port build crashed about once in 25 runs of the FTP tests with a
# corrupted heap (and once stored a file with four bytes replaced by
# 01 00 00 00): something wrote into an operation after it was freed. The
# reactor build has not failed since. A station has a handful of sockets, so
# select costs nothing here.
add_compile_definitions(ASIO_DISABLE_IOCP)

# libgcc, libstdc++ and winpthread linked in: the program is one .exe.
add_link_options(-static)
