# Cross toolchain for 64-bit ARM Linux: Debian's g++-aarch64-linux-gnu, with
# the arm64 development packages installed through multiarch
# (cmake/install-packages.sh arm64) in /usr/lib/aarch64-linux-gnu. Programs
# built with it run here under qemu's user-mode emulator, which also runs the
# LV2 Turtle generator during the build (it loads the aarch64 module).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and CMake packages: the cross compiler's own folder, then
# the multiarch ones under / (CMAKE_LIBRARY_ARCHITECTURE picks the arm64
# folders there). Programs are this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 .pc files only
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu loads the arm64 C library and the program's libraries from the
# multiarch folders (-L /: the dynamic loader /lib/ld-linux-aarch64.so.1)
find_program(KESTRO_QEMU_AARCH64 qemu-aarch64-static)
if(KESTRO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRO_QEMU_AARCH64};-L;/")
endif()
