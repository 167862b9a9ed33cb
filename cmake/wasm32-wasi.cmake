# Toolchain for the WebAssembly module (a WCLAP, for CLAP hosts in a web
# browser): Debian's clang and lld for wasm32-wasi, with wasi-libc and LLVM's
# C++ library built for it (cmake/install-packages.sh web), which Debian's
# clang finds in /usr/include/wasm32-wasi and /usr/lib/wasm32-wasi by itself.
#
# The module is a WASI "reactor": a library the host instantiates and calls
# into, not a program with a main.

set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
# (the platform's few settings: cmake/Platform/WASI.cmake)
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")

set(KESTRO_WASI_CLANG_VERSION 14)
set(CMAKE_C_COMPILER clang-${KESTRO_WASI_CLANG_VERSION})
set(CMAKE_CXX_COMPILER clang++-${KESTRO_WASI_CLANG_VERSION})
set(CMAKE_AR llvm-ar-${KESTRO_WASI_CLANG_VERSION} CACHE FILEPATH "archiver for wasm32 objects")
set(CMAKE_RANLIB llvm-ranlib-${KESTRO_WASI_CLANG_VERSION} CACHE FILEPATH "archive indexer for wasm32 objects")
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)

# 128-bit SIMD: the engine's four-frame vectors become WebAssembly simd128
# instructions (Chrome and Firefox since 2021, Safari since 16.4, Node since
# 16.4). No C++ exceptions: wasi-libc's C++ library has none, and the plug-in
# throws none.
#
# Headers: wasi-libc's and its C++ library's only. Debian's clang would search
# /usr/local/include and /usr/include (this machine's own C library) after
# them, and a header wasi-libc lacks (dlfcn.h) would be found there.
set(_wasi_include /usr/include/wasm32-wasi)
set(CMAKE_C_FLAGS_INIT "-msimd128 -nostdlibinc -idirafter ${_wasi_include}")
set(CMAKE_CXX_FLAGS_INIT
  "-msimd128 -fno-exceptions -nostdlibinc -isystem ${_wasi_include}/c++/v1 -idirafter ${_wasi_include}")
# (the link step gets the same flags, where the header folders mean nothing)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument")

# Libraries, headers and CMake packages, should anything look them up (the
# build itself looks none up), only under the WASI folders; programs are this
# machine's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/wasm32-wasi /usr/include/wasm32-wasi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
