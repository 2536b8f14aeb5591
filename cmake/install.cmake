# Installation and packaging.
#
# `cmake --install` puts the three executables, the PAM module and its
# pam-auth-update profile, three manual pages and the bash completion under
# the prefix; scripts/package stages the same files and adds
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

# The module built for the installed layout, which runs the companion
# installed beside it; a module is a plain file that libpam loads, not a
# program.
install(TARGETS pam_tulvane_installed
  LIBRARY DESTINATION "${TULVANE_PAM_INSTALL_DIR}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT ${TULVANE_INSTALL_COMPONENT})
# pam-auth-update lists the profile; the administrator turns it on.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/pam-configs/tulvane"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/pam-configs"
  COMPONENT ${TULVANE_INSTALL_COMPONENT})
install(FILES "${PROJECT_SOURCE_DIR}/doc/pam_tulvane.8"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
  COMPONENT ${TULVANE_INSTALL_COMPONENT})

# bash-completion loads a command's completion from a file named after the
# command; one script serves both.
foreach(command tulvane tulvane-keychain)
  install(FILES "${PROJECT_SOURCE_DIR}/completion/tulvane.bash"
    DESTINATION "${TULVANE_COMPLETION_DIR}"
    RENAME ${command}
    COMPONENT ${TULVANE_INSTALL_COMPONENT})
endforeach()
