# Include paths that offer a library's users only what they may include.
#
# Every header is spelled from src/ ("platform/platform.h"), but no target
# has src/ itself on its include path: each gets a folder of the build that
# holds links to the files and folders of src/ it may see, and nothing else.
# An include of another library's internals then fails to compile.

# tulvane_include_root(TARGET PATH...) makes the INTERFACE library TARGET,
# whose include path is a folder of links to src/PATH, for each PATH.
function(tulvane_include_root target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  # A link left from an earlier list would still let its include compile.
  file(GLOB_RECURSE present LIST_DIRECTORIES true ${root}/*)
  foreach(entry IN LISTS present)
    file(RELATIVE_PATH path ${root} ${entry})
    if(IS_SYMLINK ${entry} AND NOT path IN_LIST ARGN)
      file(REMOVE ${entry})
    endif()
  endforeach()
  foreach(path IN LISTS ARGN)
    set(original ${PROJECT_SOURCE_DIR}/src/${path})
    if(NOT EXISTS ${original})
      message(FATAL_ERROR "${target}: src/${path} does not exist")
    endif()
    set(link ${root}/${path})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${original} ${link} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${root})
endfunction()

# No include of the tree climbs out of its folder with "..", which would pass
# every root above: the build refuses it (cmake/check_includes.cmake).
file(GLOB_RECURSE tulvane_checked_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.in
     ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp
     ${PROJECT_SOURCE_DIR}/bench/*.h ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.c)
list(JOIN tulvane_checked_sources "\n" tulvane_checked_list)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/includes_checked.list
     CONTENT "${tulvane_checked_list}\n")
set(tulvane_includes_checked ${PROJECT_BINARY_DIR}/includes_checked)
add_custom_command(
  OUTPUT ${tulvane_includes_checked}
  COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${PROJECT_BINARY_DIR}/includes_checked.list
          -DSTAMP=${tulvane_includes_checked} -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
  DEPENDS ${tulvane_checked_sources} ${PROJECT_BINARY_DIR}/includes_checked.list
          ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
  COMMENT "Checking that no include climbs out of its folder"
  VERBATIM)
add_custom_target(tulvane_include_check ALL DEPENDS ${tulvane_includes_checked})
