# Cross-building for 64-bit Arm Linux (glibc) with Debian's cross toolchain and its :arm64
# libraries (scripts/install-cross-deps installs both). CTest runs the tests under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# qemu takes the loader and the libraries from the :arm64 runtime in /lib/aarch64-linux-gnu.
# Not "-L /usr/aarch64-linux-gnu": that takes the cross toolchain's loader but still finds
# libc.so.6 in /lib/aarch64-linux-gnu, another build of glibc, and with the two mixed the first
# pthread_create spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# Headers come from /usr/include for both architectures; libraries and package files only
# from the aarch64 directories, so that nothing of the build machine's own is linked.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
