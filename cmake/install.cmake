# Installation and packaging.
#
# `cmake --install` puts the two executables, their manual pages and the bash
# completion under the prefix; `cpack -G DEB` (scripts/package) turns the same
# files into a Debian package. Everything belongs to one component, so that
# the package holds only these files even if a dependency brought in by
# FetchContent or a subdirectory adds install rules of its own.
include(GNUInstallDirs)

set(TULVANE_INSTALL_COMPONENT tulvane)
set(TULVANE_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")

# tulvane finds tulvane-keychain in its own directory, so both go to one place.
install(TARGETS tulvane tulvane-keychain
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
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

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tulvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tulvane developers <dev@tulvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "run commands with secrets kept in an encrypted keychain file")
set(CPACK_PACKAGE_DESCRIPTION
  "tulvane keeps secret values that programs expect in environment variables in
an encrypted keychain file, grouped into namespaces, and starts a command with
the requested values exported. tulvane-keychain creates and administers the
keychain files.")
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};${TULVANE_INSTALL_COMPONENT};/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies are those of the libraries the binaries really
# load, found by dpkg-shlibdeps (package dpkg-dev) when the package is made.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
