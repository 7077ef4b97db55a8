# cmake -DOBJDUMP=... -DPROGRAM=... -P check_imports.cmake
# Fails unless every DLL the program imports is part of Windows itself.
cmake_minimum_required(VERSION 3.25)
set(SYSTEM_DLLS
  advapi32.dll bcrypt.dll comctl32.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll normaliz.dll
  ole32.dll oleaut32.dll shcore.dll shell32.dll shlwapi.dll user32.dll version.dll winhttp.dll ws2_32.dll)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" dll)
  message(STATUS "imports ${dll}")
  # API sets (api-ms-win-*) are the system's own contracts.
  if(NOT dll IN_LIST SYSTEM_DLLS AND NOT dll MATCHES "^api-ms-win-")
    message(SEND_ERROR "${PROGRAM} imports ${dll}, which is not a system DLL")
  endif()
endforeach()
