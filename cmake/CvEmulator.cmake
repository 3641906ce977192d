# The emulator that runs a cross build's tests on the build machine.
#
# CMAKE_CROSSCOMPILING_EMULATOR, when not given, becomes qemu-arm with the
# toolchain's sysroot (-L), where dynamically linked test programs find their
# loader and libraries. The sysroot is CMAKE_SYSROOT, or else the directory
# that holds the compiler's own dynamic loader. CV_STATIC_EMULATOR is the bare
# emulator, for programs linked static (cv_static_program): they run without
# any sysroot, as they will on the camera.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CV_QEMU_ARM qemu-arm)
  if(CV_QEMU_ARM)
    set(sysroot "${CMAKE_SYSROOT}")
    if(NOT sysroot)
      execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=ld-linux-armhf.so.3
        OUTPUT_VARIABLE loader OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(IS_ABSOLUTE "${loader}" AND EXISTS "${loader}")
        file(REAL_PATH "${loader}" loader)
        get_filename_component(sysroot "${loader}" DIRECTORY)   # <sysroot>/lib
        get_filename_component(sysroot "${sysroot}" DIRECTORY)
      endif()
    endif()
    if(sysroot)
      set(CMAKE_CROSSCOMPILING_EMULATOR "${CV_QEMU_ARM};-L;${sysroot}")
    else()
      set(CMAKE_CROSSCOMPILING_EMULATOR "${CV_QEMU_ARM}")
    endif()
    message(STATUS "Tests run under: ${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 CV_STATIC_EMULATOR)
endif()

# cv_emulator_for(<target> <var>): the command prefix that runs <target> on
# the build machine, as one string ("" for a native build).
function(cv_emulator_for target var)
  set(cmd "")
  if(CMAKE_CROSSCOMPILING)
    get_target_property(static ${target} CV_STATIC_PROGRAM)
    if(static)
      set(cmd "${CV_STATIC_EMULATOR}")
    else()
      string(REPLACE ";" " " cmd "${CMAKE_CROSSCOMPILING_EMULATOR}")
    endif()
  endif()
  set(${var} "${cmd}" PARENT_SCOPE)
endfunction()
