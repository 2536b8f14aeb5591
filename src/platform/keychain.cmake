# The keychain file and its administration command.
target_sources(tulvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/keychain_file.cpp
)
target_link_libraries(tulvane_platform PRIVATE PkgConfig::SODIUM PkgConfig::SQLITE)

add_executable(tulvane-keychain ${CMAKE_CURRENT_LIST_DIR}/keychain_tool.cpp)
target_link_libraries(tulvane-keychain PRIVATE tulvane_platform PkgConfig::SODIUM)
set_target_properties(tulvane-keychain PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(TULVANE_TESTS)
  target_sources(tulvane_unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/keychain_file_test.cpp)
  target_link_libraries(tulvane_unit_tests PRIVATE tulvane_platform PkgConfig::SODIUM PkgConfig::SQLITE)
endif()
