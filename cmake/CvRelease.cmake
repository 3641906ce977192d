# The release archive for firmware integrators:
#
#   cmake --workflow --preset release
#     -> build/release/cv_avi_save-<version>-armhf.tar.gz
#
# holding cv_avi_save-<version>-armhf/ with the stripped static recorder, the
# README and the integration note. The version is the project's (one place:
# project() in CMakeLists.txt). Defined for static builds only: the archive
# promises one file that runs on any camera of the architecture.
if(NOT CV_STATIC)
  return()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(cv_release_arch_default armhf)
else()
  set(cv_release_arch_default ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CV_RELEASE_ARCH ${cv_release_arch_default} CACHE STRING "Architecture name in the release archive's name")

set(release_name cv_avi_save-${PROJECT_VERSION}-${CV_RELEASE_ARCH})
set(release_archive ${CMAKE_BINARY_DIR}/${release_name}.tar.gz)
set(release_docs ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/INTEGRATION.md)
add_custom_command(OUTPUT ${release_archive}
  COMMAND ${CMAKE_COMMAND}
    -DNAME=${release_name} -DOUT_DIR=${CMAKE_BINARY_DIR} -DSTRIP=${CMAKE_STRIP}
    -DPROGRAM=$<TARGET_FILE:cv_avi_save> "-DDOCS=${release_docs}"
    -P ${PROJECT_SOURCE_DIR}/cmake/CvReleaseArchive.cmake
  DEPENDS cv_avi_save ${release_docs} ${PROJECT_SOURCE_DIR}/cmake/CvReleaseArchive.cmake
  COMMENT "Release archive ${release_name}.tar.gz"
  VERBATIM)
add_custom_target(release DEPENDS ${release_archive})
