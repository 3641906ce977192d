# Cross build of the camera's programs against musl, the C library of the
# release archive: 32-bit ARM, little-endian, EABI, ARMv5TE, soft float.
#
# Works with Debian's packages alone (scripts/setup.sh build): the cross
# compilers g++-arm-linux-gnueabi and musl-dev:armel, whose
# arm-linux-musleabi-gcc runs arm-linux-gnueabi-gcc with musl's specs file
# (musl's headers, start files and libc.a in place of glibc's). There is no
# such C++ driver: the C++ compiler is ${CROSS_COMPILE}g++ with the same specs
# file, read from the C driver, and the C++ compiler's own headers put before
# musl's, so that <cstring> and the like wrap musl's functions (not_glibc.h
# tells them that the C library is not glibc). The programs link without the
# C++ library (cv_static_program): the product uses none of it.
#
#   CROSS_COMPILE   the cross compilers' prefix (default arm-linux-gnueabi-)
#   CV_MUSL_GCC     the musl C driver (default arm-linux-musleabi-gcc)
#   CV_ARM_FLAGS    core and floating-point flags (default -march=armv5te -mfloat-abi=soft)
#
# A firmware build system with its own musl toolchain (Buildroot, Yocto) uses
# cmake/arm-linux-gnueabi.cmake with CC and CXX from its environment instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(DEFINED ENV{CROSS_COMPILE} AND NOT "$ENV{CROSS_COMPILE}" STREQUAL "")
  set(cv_cross_prefix "$ENV{CROSS_COMPILE}")
else()
  set(cv_cross_prefix arm-linux-gnueabi-)
endif()
set(CV_MUSL_GCC arm-linux-musleabi-gcc CACHE STRING "The musl C compiler driver")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CV_MUSL_GCC CV_ARM_FLAGS)

find_program(cv_musl_gcc_path ${CV_MUSL_GCC})
if(NOT cv_musl_gcc_path)
  message(FATAL_ERROR "musl cross build: no ${CV_MUSL_GCC}. Run scripts/setup.sh build "
    "(it installs musl-dev:armel), or set CV_MUSL_GCC.")
endif()
# The wrapper's specs file: musl's headers, start files and libraries.
file(READ ${cv_musl_gcc_path} cv_musl_wrapper LIMIT 4096)
if(NOT cv_musl_wrapper MATCHES "-specs[ =]\"?([^\" \n]+)")
  message(FATAL_ERROR "musl cross build: ${cv_musl_gcc_path} names no specs file")
endif()
set(cv_musl_specs ${CMAKE_MATCH_1})

set(CMAKE_C_COMPILER ${cv_musl_gcc_path})
set(CMAKE_CXX_COMPILER ${cv_cross_prefix}g++)
# The cross binutils: CMake would look for them under the C driver's prefix
# (arm-linux-musleabi-), which has none, and take the build machine's.
foreach(cv_tool ar ranlib strip objdump objcopy nm readelf)
  string(TOUPPER ${cv_tool} cv_tool_var)
  find_program(CMAKE_${cv_tool_var} ${cv_cross_prefix}${cv_tool})
endforeach()

# The C++ compiler's header folders (<cstring>, <array>, ...), which musl's
# specs file leaves out with the rest of glibc's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v -x c++ /dev/null
  OUTPUT_QUIET ERROR_VARIABLE cv_cxx_search RESULT_VARIABLE cv_rc)
if(NOT cv_rc EQUAL 0)
  message(FATAL_ERROR "musl cross build: cannot run ${CMAKE_CXX_COMPILER}. Install g++-arm-linux-gnueabi.")
endif()
set(cv_cxx_includes "")
string(REPLACE "\n" ";" cv_cxx_search "${cv_cxx_search}")
foreach(line IN LISTS cv_cxx_search)
  string(STRIP "${line}" line)
  if(line MATCHES "/c\\+\\+/[0-9]" AND IS_DIRECTORY "${line}")
    string(APPEND cv_cxx_includes " -isystem ${line}")
  endif()
endforeach()

set(CV_ARM_FLAGS "-march=armv5te -mfloat-abi=soft" CACHE STRING
  "Core and floating-point flags of the ARM build (default: ARMv5TE, soft float)")
set(CMAKE_C_FLAGS_INIT "${CV_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CV_ARM_FLAGS} -specs ${cv_musl_specs}${cv_cxx_includes} -include ${CMAKE_CURRENT_LIST_DIR}/musl/not_glibc.h -fno-exceptions -fno-rtti")
# Every program of this build is static (cv_static_program): so are the
# compiler's own checks, as a dynamic one would look for glibc's libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CV_MUSL ON)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
