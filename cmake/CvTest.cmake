# cv_add_test(NAME <name> TARGET <target> [NAMESPACE] [ARGS ...] [TIMEOUT s])
#
# Registers a test that runs <target>. On a cross build the target runs under
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-arm). With NAMESPACE the test runs in
# private user, mount and IPC namespaces, so that it can mount tmpfs file
# systems, bind files over fixed paths and own the queue key 0x12345 without
# touching the machine or other tests. The emulator runs inside the
# namespaces, never the other way round.
function(cv_add_test)
  cmake_parse_arguments(T "NAMESPACE" "NAME;TARGET;TIMEOUT" "ARGS" ${ARGN})
  set(cmd)
  if(T_NAMESPACE)
    list(APPEND cmd unshare --user --map-root-user --mount --ipc --)
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  list(APPEND cmd $<TARGET_FILE:${T_TARGET}> ${T_ARGS})
  add_test(NAME ${T_NAME} COMMAND ${cmd})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
