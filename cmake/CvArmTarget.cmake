# What an ARM build's compiler and flags produce, read from the compiler's
# predefined macros, for the emulator's core (CvEmulator.cmake), the release
# archive's name (CvRelease.cmake) and its test:
#
#   CV_ARM_ARCH    architecture version and profile: "5TE" by default, "6KZ", "7A", ...
#   CV_ARM_FLOAT   "soft" (no floating-point instructions), "softfp" (floating-point
#                  instructions, arguments in core registers) or "hard"
#
# Both are empty on other processors.
set(CV_ARM_ARCH "")
set(CV_ARM_FLOAT "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  separate_arguments(cv_arm_args UNIX_COMMAND "${CMAKE_C_COMPILER_ARG1} ${CMAKE_C_FLAGS}")
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${cv_arm_args} -dM -E -x c /dev/null
    OUTPUT_VARIABLE cv_arm_macros ERROR_QUIET)
  if(cv_arm_macros MATCHES "#define __ARM_ARCH_([0-9][0-9A-Z]*)__ ")
    set(CV_ARM_ARCH ${CMAKE_MATCH_1})
  endif()
  if(cv_arm_macros MATCHES "#define __SOFTFP__ ")
    set(CV_ARM_FLOAT soft)
  elseif(cv_arm_macros MATCHES "#define __ARM_PCS_VFP ")
    set(CV_ARM_FLOAT hard)
  else()
    set(CV_ARM_FLOAT softfp)
  endif()
  message(STATUS "ARM target: architecture ${CV_ARM_ARCH}, ${CV_ARM_FLOAT} float")
endif()
