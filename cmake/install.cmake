# Installation and packaging.
#
# `cmake --install` puts the three executables, two manual pages and the bash
# completion under the prefix; scripts/package stages the same files and adds
# what a Debian package needs (packaging/). Everything belongs to one
# component, so that the package holds only these files even if a dependency
# brought in by FetchContent or a subdirectory adds install rules of its own.
include(GNUInstallDirs)

set(TULVANE_INSTALL_COMPONENT tulvane)
set(TULVANE_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")

install(TARGETS tulvane tulvane-keychain
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  COMPONENT ${TULVANE_INSTALL_COMPONENT})
# tulvane runs ../libexec/tulvane/login-keychain from its own directory: the
# place is spelled out, not CMAKE_INSTALL_LIBEXECDIR, which a distribution
# may move.
install(TARGETS tulvane_login_keychain
  RUNTIME DESTINATION libexec/tulvane
  COMPONENT ${TULVANE_INSTALL_COMPONENT})

install(FILES
    "${PROJECT_SOURCE_DIR}/doc/tulvane.1"
    "${PROJECT_SOURCE_DIR}/doc/tulvane-keychain.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
  COMPONENT ${TULVANE_INSTALL_COMPONENT})

# bash-completion loads a command's completion from a file named after the
# command; one script serves both.
foreach(command tulvane tulvane-keychain)
  install(FILES "${PROJECT_SOURCE_DIR}/completion/tulvane.bash"
    DESTINATION "${TULVANE_COMPLETION_DIR}"
    RENAME ${command}
    COMPONENT ${TULVANE_INSTALL_COMPONENT})
endforeach()
