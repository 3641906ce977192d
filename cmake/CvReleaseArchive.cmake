# Script mode (cmake -P), run by the target "release" (CvRelease.cmake):
# stages NAME/ in OUT_DIR with the stripped PROGRAMS and the DOCS, and packs it
# into OUT_DIR/NAME.tar.gz, members in sorted order.
foreach(var NAME OUT_DIR STRIP PROGRAMS DOCS)
  if(NOT ${var})
    message(FATAL_ERROR "CvReleaseArchive: ${var} is not set")
  endif()
endforeach()

set(stage ${OUT_DIR}/release-stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${NAME})

foreach(program ${PROGRAMS})
  get_filename_component(program_name ${program} NAME)
  execute_process(COMMAND ${STRIP} --strip-all -o ${stage}/${NAME}/${program_name} ${program}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "CvReleaseArchive: ${STRIP} failed on ${program}")
  endif()
  file(CHMOD ${stage}/${NAME}/${program_name}
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${DOCS} DESTINATION ${stage}/${NAME}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB members RELATIVE ${stage} ${stage}/${NAME}/*)
list(SORT members)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT_DIR}/${NAME}.tar.gz --format=gnutar ${members}
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "CvReleaseArchive: packing ${NAME}.tar.gz failed")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "Release archive: ${OUT_DIR}/${NAME}.tar.gz")
