# Property-list codec.
target_sources(tulvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plist_binary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_xml.cpp
)
target_link_libraries(tulvane_platform PRIVATE PkgConfig::EXPAT)

if(TULVANE_TESTS)
  target_sources(tulvane_unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/plist_test.cpp)
  target_link_libraries(tulvane_unit_tests PRIVATE tulvane_platform)

  # Decodes and encodes on the command line, for the cross-check against
  # Python's plistlib in the end-to-end tests.
  add_executable(plist_probe ${CMAKE_CURRENT_LIST_DIR}/plist_probe.cpp)
  target_link_libraries(plist_probe PRIVATE tulvane_platform)
  set_target_properties(plist_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()

if(TULVANE_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/plist_fuzz.cmake)
endif()
