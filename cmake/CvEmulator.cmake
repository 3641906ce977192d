# The emulator that runs a cross build's tests on the build machine.
#
# CMAKE_CROSSCOMPILING_EMULATOR, when not given, becomes qemu-arm emulating
# the core CV_EMULATOR_CPU, with the toolchain's sysroot (-L), where
# dynamically linked test programs find their loader and libraries. The
# sysroot is CMAKE_SYSROOT, or else the directory that holds the compiler's
# own dynamic loader. CV_STATIC_EMULATOR is the emulator without the sysroot,
# for programs linked static (cv_static_program): they run without any, as
# they will on the camera.
#
# CV_EMULATOR_CPU defaults to the oldest core of the architecture that the
# build's compiler and flags target (CV_ARM_ARCH, cmake/CvArmTarget.cmake):
# arm926 (ARM926EJ-S) for ARMv5, arm1136 for ARMv6, and qemu's own default
# for anything newer.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CV_QEMU_ARM qemu-arm)
  if(CV_QEMU_ARM)
    # The compiler's flags from CC (e.g. --sysroot) and the build's count.
    separate_arguments(compiler_args UNIX_COMMAND "${CMAKE_C_COMPILER_ARG1} ${CMAKE_C_FLAGS}")
    set(cpu_default "")
    if(CV_ARM_ARCH MATCHES "^5")
      set(cpu_default arm926)
    elseif(CV_ARM_ARCH MATCHES "^6")
      set(cpu_default arm1136)
    endif()
    set(CV_EMULATOR_CPU "${cpu_default}" CACHE STRING
      "Core that qemu-arm emulates for the tests (empty: qemu's default)")
    set(CV_QEMU_CMD "${CV_QEMU_ARM}")
    if(CV_EMULATOR_CPU)
      list(APPEND CV_QEMU_CMD -cpu ${CV_EMULATOR_CPU})
    endif()

    set(sysroot "${CMAKE_SYSROOT}")
    if(NOT sysroot)
      # The soft-float loader (armel) or, for a hard-float toolchain, its own.
      foreach(loader_name ld-linux.so.3 ld-linux-armhf.so.3)
        execute_process(COMMAND ${CMAKE_C_COMPILER} ${compiler_args} -print-file-name=${loader_name}
          OUTPUT_VARIABLE loader OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(IS_ABSOLUTE "${loader}" AND EXISTS "${loader}")
          file(REAL_PATH "${loader}" loader)
          get_filename_component(sysroot "${loader}" DIRECTORY)   # <sysroot>/lib
          get_filename_component(sysroot "${sysroot}" DIRECTORY)
          break()
        endif()
      endforeach()
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CV_QEMU_CMD})
    if(sysroot)
      list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${sysroot})
    endif()
    set(CV_STATIC_EMULATOR ${CV_QEMU_CMD})
    message(STATUS "Tests run under: ${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
elseif(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # An emulator or runner of the caller's own: static programs run under its
  # command without further arguments.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 CV_STATIC_EMULATOR)
endif()

# cv_emulator_for(<target> <var> [CPU <core>]): the command prefix that runs
# <target> on the build machine, as one string ("" for a native build). With
# CPU, qemu-arm emulates <core> instead of CV_EMULATOR_CPU; an emulator given
# by the caller is used as it is.
function(cv_emulator_for target var)
  cmake_parse_arguments(E "" "CPU" "" ${ARGN})
  set(cmd "")
  if(CMAKE_CROSSCOMPILING)
    get_target_property(static ${target} CV_STATIC_PROGRAM)
    if(static)
      set(cmd ${CV_STATIC_EMULATOR})
    else()
      set(cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    if(E_CPU AND CV_QEMU_CMD AND cmd)
      # qemu-arm [-cpu <old>] [-L <sysroot>] -> qemu-arm -cpu <core> [-L <sysroot>]
      list(REMOVE_AT cmd 0)
      if(CV_EMULATOR_CPU)
        list(REMOVE_AT cmd 0 1)
      endif()
      list(PREPEND cmd ${CV_QEMU_ARM} -cpu ${E_CPU})
    endif()
  endif()
  string(REPLACE ";" " " cmd "${cmd}")
  set(${var} "${cmd}" PARENT_SCOPE)
endfunction()
