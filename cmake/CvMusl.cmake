# The camera's programs against musl, beside an ARM build's own (glibc).
#
# The release archive's programs are the musl build's (cmake/arm-linux-musleabi.cmake,
# preset "release"). An ARM build with tests keeps glibc for GoogleTest and
# the unit tests, and builds the two programs again against musl in
# <build>/musl (a CV_FIRMWARE build: the programs alone), so that its
# end-to-end rows and size check run what the camera gets.
#
#   CV_MUSL_PROGRAMS   build them (default: on for a test build with Debian's
#                      cross compilers, where arm-linux-musleabi-gcc is there)
#
# Sets CV_MUSL_SAVE and CV_MUSL_REPAIR to the two programs and the target
# cv_musl_programs that builds them; both stay empty when off.
# cv_camera_command(<target> <var> [CPU <core>]): the command line that runs
# the camera's program <target> (cv_avi_save or cv_avi_repair) in a test, as
# one string: the musl build's under the bare emulator where there is one,
# else the target's own (cv_emulator_for).
function(cv_camera_command target var)
  cmake_parse_arguments(C "" "CPU" "" ${ARGN})
  set(cpu "")
  if(C_CPU)
    set(cpu CPU ${C_CPU})
  endif()
  cv_emulator_for(${target} emulator ${cpu})
  set(file $<TARGET_FILE:${target}>)
  if(CV_MUSL_SAVE AND target STREQUAL "cv_avi_save")
    set(file ${CV_MUSL_SAVE})
  elseif(CV_MUSL_REPAIR AND target STREQUAL "cv_avi_repair")
    set(file ${CV_MUSL_REPAIR})
  else()
    set(${var} "${emulator} ${file}" PARENT_SCOPE)
    return()
  endif()
  # musl's programs are static: the bare emulator, on the core asked for.
  set(emulator "${CV_STATIC_EMULATOR}")
  if(C_CPU AND CV_QEMU_ARM)
    set(emulator "${CV_QEMU_ARM};-cpu;${C_CPU}")
  endif()
  string(REPLACE ";" " " emulator "${emulator}")
  set(${var} "${emulator} ${file}" PARENT_SCOPE)
endfunction()

set(CV_MUSL_SAVE "")
set(CV_MUSL_REPAIR "")
if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" OR CV_MUSL)
  return()
endif()
find_program(CV_MUSL_GCC_PROGRAM arm-linux-musleabi-gcc)
set(cv_musl_default OFF)
if(CV_MUSL_GCC_PROGRAM AND "$ENV{CC}" STREQUAL "" AND "$ENV{CXX}" STREQUAL "" AND NOT CMAKE_SYSROOT)
  set(cv_musl_default ON)
endif()
option(CV_MUSL_PROGRAMS "Build cv_avi_save and cv_avi_repair against musl too, for the tests" ${cv_musl_default})
if(NOT CV_MUSL_PROGRAMS)
  return()
endif()

include(ExternalProject)
set(cv_musl_dir ${CMAKE_BINARY_DIR}/musl)
ExternalProject_Add(cv_musl_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${cv_musl_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-linux-musleabi.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel
    -DCV_FIRMWARE=ON
    -DCV_STATIC=ON
    "-DCV_ARM_FLAGS=${CV_ARM_FLAGS}"
  # A CV_FIRMWARE build's "all" is the two programs.
  INSTALL_COMMAND ""
  # The sources are this project's own: build again whenever this build does.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${cv_musl_dir}/recorder/cv_avi_save ${cv_musl_dir}/repair/cv_avi_repair)
set(CV_MUSL_SAVE ${cv_musl_dir}/recorder/cv_avi_save)
set(CV_MUSL_REPAIR ${cv_musl_dir}/repair/cv_avi_repair)
message(STATUS "musl programs for the tests: ${cv_musl_dir}")
