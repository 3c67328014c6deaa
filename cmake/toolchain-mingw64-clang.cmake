# Windows x86-64 from Debian: clang-19 and lld-19 targeting x86_64-w64-mingw32, with mingw-w64's
# headers and import libraries and its POSIX-threads libstdc++ (GCC 12's, as on Linux). Programs
# are linked statically (no compiler run-time DLLs to ship) and run under Wine for the tests.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64-clang.cmake
#
# scripts/setup-windows installs the tools and cross-builds the libraries; it writes
# ${VEZ_MINGW_ROOT}/prefixes.cmake, read here to find them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VEZ_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${VEZ_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VEZ_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER llvm-windres-19)
set(CMAKE_AR llvm-ar-19 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-19 CACHE FILEPATH "")

if(NOT DEFINED VEZ_MINGW_ROOT)
  # The same folder as scripts/setup-windows: $VEZ_MINGW_ROOT where that is set.
  if(DEFINED ENV{VEZ_MINGW_ROOT})
    set(VEZ_MINGW_ROOT $ENV{VEZ_MINGW_ROOT})
  else()
    set(VEZ_MINGW_ROOT /var/cache/vez-mingw)
  endif()
endif()
set(VEZ_MINGW_SYSROOT /usr/${VEZ_MINGW_TRIPLE})
# Left alone, clang takes the win32-threads library that the system's alternatives point at; this
# program's threads, mutexes and condition variables need the POSIX-threads one.
set(VEZ_MINGW_GCC_DIR /usr/lib/gcc/${VEZ_MINGW_TRIPLE}/12-posix)
set(_vez_cxx_include
  "-nostdinc++ -isystem ${VEZ_MINGW_GCC_DIR}/include/c++ -isystem ${VEZ_MINGW_GCC_DIR}/include/c++/${VEZ_MINGW_TRIPLE} -isystem ${VEZ_MINGW_GCC_DIR}/include/c++/backward")
# Windows 10 is the oldest system this client is for; Windows' text calls are the wide ones;
# windows.h without its rarely used parts and without the min and max macros; mingw-w64's
# localtime_r and gmtime_r (over the C runtime's _s forms).
set(_vez_defines "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
# GCC's libstdc++ for mingw keeps its thread-local variables (std::call_once's among them) in
# emulated TLS; clang's default, native TLS, would not find them.
set(_vez_tls "-femulated-tls")
set(CMAKE_C_FLAGS_INIT "${_vez_defines} ${_vez_tls}")
set(CMAKE_CXX_FLAGS_INIT "${_vez_defines} ${_vez_tls} ${_vez_cxx_include}")
# In C++23 mode libstdc++ 12 defines std::type_info::operator== inline while its static library
# still carries the out-of-line copy; the two are the same function.
set(_vez_link "-fuse-ld=lld -L${VEZ_MINGW_GCC_DIR} -static -pthread -Wl,--allow-multiple-definition")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vez_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vez_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_vez_link}")

set(CMAKE_FIND_ROOT_PATH ${VEZ_MINGW_SYSROOT})
if(NOT VEZ_MINGW_BOOTSTRAP AND EXISTS ${VEZ_MINGW_ROOT}/prefixes.cmake)
  include(${VEZ_MINGW_ROOT}/prefixes.cmake)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VEZ_MINGW_SODIUM_PREFIX} ${VEZ_MINGW_OPENSSL_PREFIX} ${VEZ_MINGW_GTEST_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run under Wine, headless and quiet, in a prefix of the build's own.
# WINEDLLOVERRIDES keeps Wine from offering to install its Mono and Gecko add-ons.
set(VEZ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(VEZ_WINE_ENV
  /usr/bin/env WINEDEBUG=-all WINEPREFIX=${VEZ_WINE_PREFIX} WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=)
# Test programs start through wine-run (it starts again a program Wine ended before it wrote
# anything); a program spoken to over standard input runs under plain wine (VEZ_WINE).
set(VEZ_WINE ${VEZ_WINE_ENV} /usr/bin/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEZ_WINE_ENV} ${CMAKE_CURRENT_LIST_DIR}/wine-run)
