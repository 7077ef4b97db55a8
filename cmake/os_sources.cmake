# vorla_os_sources(<target> [<stem>...] [WIN32_SOURCES <file>...] [POSIX_SOURCES <file>...]
#                  [WIN32_LINK <argument>...] [POSIX_LINK <argument>...])
# The OS's half of <target>: each <stem> is win32/<stem>.cpp in the Windows build and
# posix/<stem>.cpp elsewhere; files named differently per OS go in *_SOURCES, and *_LINK is passed
# to target_link_libraries (with its PRIVATE or PUBLIC). The other OS's arguments are left out.
function(vorla_os_sources target)
  cmake_parse_arguments(OS "" "" "WIN32_SOURCES;POSIX_SOURCES;WIN32_LINK;POSIX_LINK" ${ARGN})
  if(WIN32)
    set(os WIN32)
    list(TRANSFORM OS_UNPARSED_ARGUMENTS REPLACE "(.+)" "win32/\\1.cpp")
  else()
    set(os POSIX)
    list(TRANSFORM OS_UNPARSED_ARGUMENTS REPLACE "(.+)" "posix/\\1.cpp")
  endif()
  target_sources(${target} PRIVATE ${OS_UNPARSED_ARGUMENTS} ${OS_${os}_SOURCES})
  if(OS_${os}_LINK)
    target_link_libraries(${target} ${OS_${os}_LINK})
  endif()
endfunction()
