# The keychain file and its administration command.
pkg_check_modules(KEYUTILS REQUIRED IMPORTED_TARGET GLOBAL libkeyutils)
if(TULVANE_STATIC_LIBRARIES)
  # Like the other libraries: from the static archive, so that the programs
  # still load only the C library.
  list(TRANSFORM KEYUTILS_STATIC_LDFLAGS REPLACE "^-lkeyutils$" "-l:libkeyutils.a")
  set_property(TARGET PkgConfig::KEYUTILS PROPERTY INTERFACE_LINK_LIBRARIES ${KEYUTILS_STATIC_LDFLAGS})
endif()

target_sources(tulvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/keychain_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_keyring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keychain_application.cpp
)
target_link_libraries(tulvane_platform PRIVATE PkgConfig::SODIUM PkgConfig::SQLITE PkgConfig::KEYUTILS)

add_executable(tulvane-keychain ${CMAKE_CURRENT_LIST_DIR}/keychain_tool.cpp)
target_link_libraries(tulvane-keychain PRIVATE tulvane_platform PkgConfig::SODIUM)
set_target_properties(tulvane-keychain PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(TULVANE_TESTS)
  target_sources(tulvane_unit_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/keychain_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keychain_keyring_test.cpp
  )
  target_link_libraries(tulvane_unit_tests PRIVATE tulvane_platform PkgConfig::SODIUM PkgConfig::SQLITE
                        PkgConfig::KEYUTILS)
endif()
