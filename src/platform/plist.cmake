# Property-list codec.
target_sources(tulvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plist_binary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_xml.cpp
)
target_link_libraries(tulvane_platform PRIVATE PkgConfig::EXPAT)
