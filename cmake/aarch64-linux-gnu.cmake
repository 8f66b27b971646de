# Cross build for the 64-bit ARM boards with Debian's aarch64 cross compiler.
# The arm64 libraries come from a sysroot of unpacked Debian packages (made by
# dev/build-arm64.sh); tools that run during the build, such as protoc, are the
# host's. Test binaries run under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT BRENVO_SYSROOT)
  if(DEFINED ENV{BRENVO_SYSROOT})
    set(BRENVO_SYSROOT $ENV{BRENVO_SYSROOT})
  else()
    set(BRENVO_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot)
  endif()
endif()
get_filename_component(BRENVO_SYSROOT ${BRENVO_SYSROOT} ABSOLUTE)
if(NOT EXISTS ${BRENVO_SYSROOT}/usr/lib/aarch64-linux-gnu)
  message(FATAL_ERROR "no arm64 sysroot at ${BRENVO_SYSROOT}; dev/build-arm64.sh makes one")
endif()
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENVO_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${BRENVO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${BRENVO_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and puts the sysroot in front of
# the paths they name.
set(ENV{PKG_CONFIG_LIBDIR} ${BRENVO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${BRENVO_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${BRENVO_SYSROOT})
unset(ENV{PKG_CONFIG_PATH})

# ctest and test discovery run the test binaries through qemu. The loader and
# libraries come from the sysroot; QEMU_LD_PREFIX is passed on in the
# environment, so arm64 programs that a test starts (the agent, helper children)
# find them too when the kernel hands them to qemu through binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR env QEMU_LD_PREFIX=${BRENVO_SYSROOT} qemu-aarch64-static)
