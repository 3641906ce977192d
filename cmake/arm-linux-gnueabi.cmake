# Cross build for the camera: 32-bit ARM, little-endian, EABI.
#
# The programs are built for ARMv5TE without a floating-point unit (soft-float
# EABI), so that one binary runs on every 32-bit ARM camera we support:
# ARM926EJ-S, ARM11, Cortex-A7 and the like. The recorder spends its time in
# system calls; newer instructions would gain it nothing.
#
# Works on its own with Debian's g++-arm-linux-gnueabi (armel) and under a
# firmware build system. Nothing here names a path of the build machine:
# - the compilers are CC and CXX when the environment sets them (Buildroot's
#   and a Yocto SDK's environments do, flags and --sysroot included);
#   otherwise ${CROSS_COMPILE}gcc and ${CROSS_COMPILE}g++ from the PATH, with
#   CROSS_COMPILE defaulting to "arm-linux-gnueabi-";
# - the sysroot is CMAKE_SYSROOT when given, else SDKTARGETSYSROOT from a Yocto
#   SDK's environment, else the compiler's own;
# - CV_ARM_FLAGS are the core and floating-point flags, read at the first
#   configure of a build folder. With compilers from CROSS_COMPILE they default
#   to "-march=armv5te -mfloat-abi=soft"; with CC and CXX from the environment
#   they default to nothing, as that compiler and its flags already describe
#   the camera. A firmware build for a newer core may set its own, e.g.
#   -DCV_ARM_FLAGS="-mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard" with a
#   hard-float toolchain.
# A compiler that does not build for 32-bit little-endian ARM is refused.
# The emulator that runs the tests (qemu-arm) is set up by cmake/CvEmulator.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(DEFINED ENV{CROSS_COMPILE} AND NOT "$ENV{CROSS_COMPILE}" STREQUAL "")
  set(cv_cross_prefix "$ENV{CROSS_COMPILE}")
else()
  set(cv_cross_prefix arm-linux-gnueabi-)
endif()
# With CC or CXX set, CMake takes the compiler from the environment itself.
set(cv_compilers_from_env OFF)
if("$ENV{CC}" STREQUAL "")
  set(CMAKE_C_COMPILER ${cv_cross_prefix}gcc)
  set(cv_c_command ${CMAKE_C_COMPILER})
else()
  separate_arguments(cv_c_command UNIX_COMMAND "$ENV{CC}")
  set(cv_compilers_from_env ON)
endif()
if("$ENV{CXX}" STREQUAL "")
  set(CMAKE_CXX_COMPILER ${cv_cross_prefix}g++)
  set(cv_cxx_command ${CMAKE_CXX_COMPILER})
else()
  separate_arguments(cv_cxx_command UNIX_COMMAND "$ENV{CXX}")
  set(cv_compilers_from_env ON)
endif()

# Both compilers must build for 32-bit little-endian ARM: a host compiler in
# CC or CXX would otherwise yield x86 programs under an ARM name.
foreach(cv_command IN ITEMS "${cv_c_command}" "${cv_cxx_command}")
  execute_process(COMMAND ${cv_command} -dumpmachine
    OUTPUT_VARIABLE cv_machine OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE cv_rc ERROR_VARIABLE cv_error)
  list(JOIN cv_command " " cv_command_text)
  if(NOT cv_rc EQUAL 0)
    message(FATAL_ERROR "ARM cross build: cannot run the compiler '${cv_command_text}' "
      "(${cv_rc} ${cv_error}). Install g++-arm-linux-gnueabi, or set CROSS_COMPILE or CC and CXX.")
  endif()
  if(NOT cv_machine MATCHES "^arm" OR cv_machine MATCHES "^arm[^-]*eb-")
    message(FATAL_ERROR "ARM cross build: the compiler '${cv_command_text}' builds for "
      "'${cv_machine}', not for 32-bit little-endian ARM. Set CROSS_COMPILE, or CC and CXX, "
      "to an ARM cross compiler (e.g. arm-linux-gnueabi-).")
  endif()
endforeach()

if(cv_compilers_from_env)
  set(cv_arm_flags_default "")
else()
  set(cv_arm_flags_default "-march=armv5te -mfloat-abi=soft")
endif()
set(CV_ARM_FLAGS "${cv_arm_flags_default}" CACHE STRING
  "Core and floating-point flags of the ARM build (default: ARMv5TE, soft float)")
# try_compile projects read this file again: they get the same flags.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_ARM_FLAGS)
set(CMAKE_C_FLAGS_INIT "${CV_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CV_ARM_FLAGS}")

if(NOT CMAKE_SYSROOT AND NOT "$ENV{SDKTARGETSYSROOT}" STREQUAL "")
  set(CMAKE_SYSROOT "$ENV{SDKTARGETSYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
