# Cross-compiles for 64-bit Windows with Debian's mingw-w64. The posix
# thread model is the one std::thread, std::mutex and Asio need.
#
# ORBISK_MINGW_PREFIXES lists the folders of the cross-built libraries
# (scripts/windows-deps writes it); they are searched as roots of their own,
# beside the toolchain's, and the build machine's folders never are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_host}-windres)

# Passed on to the try_compile projects CMake makes while configuring.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORBISK_MINGW_PREFIXES ORBISK_WINE_RUN)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_host} ${ORBISK_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries' .pc files.
set(pkg_config_dirs "")
foreach(prefix IN LISTS ORBISK_MINGW_PREFIXES)
  list(APPEND pkg_config_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Tests (and anything else CMake runs for the target) go through Wine.
if(ORBISK_WINE_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORBISK_WINE_RUN})
endif()
