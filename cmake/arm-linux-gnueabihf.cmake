# Cross build for the camera: 32-bit ARM, little-endian, hard float.
#
# Works on its own with Debian's g++-arm-linux-gnueabihf and under a firmware
# build system. Nothing here names a path of the build machine:
# - the compilers are CC and CXX when the environment sets them (Buildroot's
#   and a Yocto SDK's environments do, flags and --sysroot included);
#   otherwise ${CROSS_COMPILE}gcc and ${CROSS_COMPILE}g++ from the PATH, with
#   CROSS_COMPILE defaulting to "arm-linux-gnueabihf-";
# - the sysroot is CMAKE_SYSROOT when given, else SDKTARGETSYSROOT from a Yocto
#   SDK's environment, else the compiler's own.
# The emulator that runs the tests (qemu-arm) is set up by cmake/CvEmulator.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(DEFINED ENV{CROSS_COMPILE} AND NOT "$ENV{CROSS_COMPILE}" STREQUAL "")
  set(cv_cross_prefix "$ENV{CROSS_COMPILE}")
else()
  set(cv_cross_prefix arm-linux-gnueabihf-)
endif()
# With CC or CXX set, CMake takes the compiler from the environment itself.
if("$ENV{CC}" STREQUAL "")
  set(CMAKE_C_COMPILER ${cv_cross_prefix}gcc)
endif()
if("$ENV{CXX}" STREQUAL "")
  set(CMAKE_CXX_COMPILER ${cv_cross_prefix}g++)
endif()

if(NOT CMAKE_SYSROOT AND NOT "$ENV{SDKTARGETSYSROOT}" STREQUAL "")
  set(CMAKE_SYSROOT "$ENV{SDKTARGETSYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
