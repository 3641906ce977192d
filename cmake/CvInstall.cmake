# Install rules.
#
#   cmake --install <build> [--prefix P] [--strip]        (DESTDIR honoured)
#     installs the firmware's part, component "runtime": bin/cv_avi_save and
#     bin/cv_avi_repair (finishes clips cut short, e.g. over the card at boot),
#     and share/doc/cv_avi_save/ with the licence and the integration note.
#   cmake --install <build> --component devtools
#     adds the developer tools bin/media_sim and bin/avi_check. They are left
#     out of a plain install (EXCLUDE_FROM_ALL), so that a firmware image built
#     by Buildroot or Yocto, which runs a plain install, never carries them.
include(GNUInstallDirs)

install(TARGETS cv_avi_save cv_avi_repair
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/INTEGRATION.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

foreach(tool media_sim avi_check)
  if(TARGET ${tool})
    install(TARGETS ${tool}
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devtools EXCLUDE_FROM_ALL)
  endif()
endforeach()
