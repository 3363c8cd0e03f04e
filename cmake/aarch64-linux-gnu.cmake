# Cross build for AArch64 Linux with Debian's cross compilers (g++-aarch64-linux-gnu).
# Target programs run on this host under qemu-user, with the cross compiler's own C
# library as the one and only target root (KESU_AARCH64_ROOT): pass the same root to every
# qemu that runs them (QEMU_LD_PREFIX), or forked and exec'd programs may load a second,
# different C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(KESU_AARCH64_ROOT /usr/aarch64-linux-gnu CACHE PATH "Target C library root for qemu-user")
# Libraries, headers and packages of the target only (a GoogleTest built for the target is
# named with GTest_DIR); the build's programs from the host.
set(CMAKE_FIND_ROOT_PATH ${KESU_AARCH64_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's test discovery run target programs through qemu.
find_program(KESU_QEMU_AARCH64 qemu-aarch64)
if(KESU_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESU_QEMU_AARCH64} -L ${KESU_AARCH64_ROOT})
endif()
