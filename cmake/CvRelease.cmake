# The release archive for firmware integrators:
#
#   cmake --workflow --preset release
#     -> build/release/cv_avi_save-<version>-armv5te.tar.gz
#
# holding cv_avi_save-<version>-armv5te/ with the stripped static programs for
# the camera, cv_avi_save and cv_avi_repair, a README of the archive's own
# (doc/release-README.md), the integration note and the licence. The version is the project's (one place: project() in
# CMakeLists.txt). The name says what the programs need: "armv5te" is ARMv5TE
# and up, no floating-point unit (soft-float EABI); a build for another core
# (CV_ARM_FLAGS) is named after its architecture, with "-hf" or "-softfp" when
# it uses a floating-point unit. Defined for static builds only: the archive
# promises files that run on any camera of the architecture.
if(NOT CV_STATIC)
  return()
endif()
if(CV_ARM_ARCH)
  string(TOLOWER "armv${CV_ARM_ARCH}" cv_release_arch_default)
  if(NOT CV_ARM_FLOAT STREQUAL "soft")
    string(APPEND cv_release_arch_default "-${CV_ARM_FLOAT}")
    string(REPLACE "-hard" "-hf" cv_release_arch_default "${cv_release_arch_default}")
  endif()
else()
  set(cv_release_arch_default ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CV_RELEASE_ARCH "" CACHE STRING
  "Architecture name in the release archive's name (empty: from the build's target)")
if(NOT CV_RELEASE_ARCH)
  set(CV_RELEASE_ARCH ${cv_release_arch_default})
endif()

set(release_programs cv_avi_save cv_avi_repair)
set(release_name cv_avi_save-${PROJECT_VERSION}-${CV_RELEASE_ARCH})
set(release_archive ${CMAKE_BINARY_DIR}/${release_name}.tar.gz)
# The archive's own README names what the archive holds (the tree's README
# speaks of the sources, scripts and tests that the archive lacks).
configure_file(${PROJECT_SOURCE_DIR}/doc/release-README.md ${CMAKE_BINARY_DIR}/release-doc/README.md @ONLY)
set(release_docs ${CMAKE_BINARY_DIR}/release-doc/README.md ${PROJECT_SOURCE_DIR}/INTEGRATION.md
  ${PROJECT_SOURCE_DIR}/LICENSE)
# An ARM test build that makes the programs on musl too (cmake/CvMusl.cmake)
# packs those: the archive's test checks what the release preset ships.
set(release_files)
set(release_depends ${release_programs})
if(CV_MUSL_SAVE)
  set(release_files ${CV_MUSL_SAVE} ${CV_MUSL_REPAIR})
  set(release_depends cv_musl_programs ${CV_MUSL_SAVE} ${CV_MUSL_REPAIR})
else()
  foreach(program ${release_programs})
    list(APPEND release_files $<TARGET_FILE:${program}>)
  endforeach()
endif()
add_custom_command(OUTPUT ${release_archive}
  COMMAND ${CMAKE_COMMAND}
    -DNAME=${release_name} -DOUT_DIR=${CMAKE_BINARY_DIR} -DSTRIP=${CMAKE_STRIP}
    "-DPROGRAMS=${release_files}" "-DDOCS=${release_docs}"
    -P ${PROJECT_SOURCE_DIR}/cmake/CvReleaseArchive.cmake
  DEPENDS ${release_depends} ${release_docs} ${PROJECT_SOURCE_DIR}/cmake/CvReleaseArchive.cmake
  COMMENT "Release archive ${release_name}.tar.gz"
  VERBATIM)
add_custom_target(release DEPENDS ${release_archive})
