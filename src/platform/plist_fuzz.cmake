# libFuzzer target for the property-list readers (clang only). The codec's
# sources are built into it directly, instrumented for coverage; the rest of
# the platform layer stays out.
add_executable(plist_fuzz
  ${CMAKE_CURRENT_LIST_DIR}/plist_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_binary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plist_xml.cpp
)
target_include_directories(plist_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(plist_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(plist_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(plist_fuzz PRIVATE PkgConfig::EXPAT)
set_target_properties(plist_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
