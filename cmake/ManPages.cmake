# Picks the manual pages of section 3 out of what doxygen wrote: PAGES (names without ".3", joined
# by commas), from the directory MAN into OUT, each compressed as Debian installs manual pages. A link page
# (".so man3/X.3") keeps pointing at X.3, which must be among the pages.
#   cmake -DMAN=dir -DOUT=dir -DPAGES=a,b,... -P ManPages.cmake
string(REPLACE "," ";" PAGES "${PAGES}")
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(page IN LISTS PAGES)
  if(NOT EXISTS "${MAN}/${page}.3")
    message(FATAL_ERROR "doxygen wrote no manual page ${page}.3")
  endif()
  file(READ "${MAN}/${page}.3" text)
  if(text MATCHES "^\\.so man3/([^\n]*)\\.3")
    list(FIND PAGES "${CMAKE_MATCH_1}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${page}.3 points at ${CMAKE_MATCH_1}.3, which is not installed")
    endif()
  endif()
  execute_process(COMMAND gzip -9nc "${MAN}/${page}.3" OUTPUT_FILE "${OUT}/${page}.3.gz" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
