# Cross-build for Windows x86-64 with Debian's MinGW-w64, posix thread model
# (the win32 model lacks std::mutex and friends in GCC 12, and Asio then
# builds without threads). Tests run through wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW sysroot only (zlib from
# libz-mingw-w64-dev); host programs are still found on the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Asio is header-only and lives in /usr/include beside glibc's headers.
# Passing /usr/include would let MinGW pick up glibc headers, so the
# top-level CMakeLists.txt makes a folder holding only links to Asio.
set(BRELVANE_ASIO_HEADERS /usr/include CACHE PATH "Folder that holds asio.hpp and asio/")
