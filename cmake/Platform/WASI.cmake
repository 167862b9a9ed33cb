# CMake's platform settings for WASI (WebAssembly System Interface), which this
# CMake version does not have: static libraries and executables only (.wasm);
# the toolchain file is cmake/wasm32-wasi.cmake.

set(WASI 1)
# POSIX-like, as far as CMake is concerned: objects named .o, libraries lib*.a
set(UNIX 1)
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
set(CMAKE_STATIC_LIBRARY_PREFIX "lib")
set(CMAKE_STATIC_LIBRARY_SUFFIX ".a")
set_property(GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS FALSE)
