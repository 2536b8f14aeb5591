# Refuses an include that climbs out of a folder with "..". Headers are
# spelled from src/ and found only through the include roots; a relative
# include ("../cli/entry.h", or "platform/../cli/entry.h" through a link of
# a root) would reach any file of the tree from anywhere.
#
#   cmake -DFILES=LIST [-DSTAMP=FILE] -P check_includes.cmake
#   cmake -DLIST_FILE=FILE [-DSTAMP=FILE] -P check_includes.cmake
# checks each file of LIST (or named by a line of LIST_FILE) and, when none
# climbs, touches STAMP.
if(LIST_FILE)
  file(STRINGS ${LIST_FILE} FILES)
endif()
set(climbing "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[\"<]([^\">]*/)?\\.\\./")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    list(APPEND climbing "  ${file}: ${line}")
  endforeach()
endforeach()
if(climbing)
  list(JOIN climbing "\n" text)
  message(FATAL_ERROR "an include climbs out of its folder with \"..\"; spell it from src/:\n${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
