# Fully static programs for the camera.
#
# A camera's firmware may carry an older glibc than the cross toolchain's, or
# another C library altogether. A program linked fully static needs nothing
# from the camera but a Linux kernel (3.2 or later for Debian's armel glibc),
# so the ARM build links its programs static by default; the host build keeps
# them dynamic (and the sanitizer runtimes cannot be linked static anyway).
#
#   cv_static_program(<target>)   link <target> fully static when CV_STATIC is ON,
#                                 and on ARM without unused sections
#
# A target linked static carries the property CV_STATIC_PROGRAM, so that a test
# can run it under the bare emulator, without the toolchain's sysroot.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(cv_static_default ON)
else()
  set(cv_static_default OFF)
endif()
option(CV_STATIC "Link the programs for the camera fully static" ${cv_static_default})
if(CV_STATIC AND CV_SANITIZE)
  message(FATAL_ERROR "CV_STATIC and CV_SANITIZE exclude each other: the sanitizer runtimes are shared libraries")
endif()

function(cv_static_program target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "cv_static_program: no target ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "cv_static_program: ${target} is not a program")
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # The sections that nothing uses stay out of the camera's program.
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  if(CV_STATIC)
    # -static also turns the toolchain's default PIE into a plain static
    # executable: no dynamic loader, no PT_INTERP, no shared libraries.
    target_link_options(${target} PRIVATE -static)
    set_target_properties(${target} PROPERTIES CV_STATIC_PROGRAM ON)
  endif()
endfunction()
