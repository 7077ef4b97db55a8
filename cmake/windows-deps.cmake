# Included right after project() in the Windows cross build (see mingw-w64-x86_64.cmake).
# Host packages that are header-only or built from source are brought in here; the MinGW packages
# (zlib, libgcrypt when needed) are found under /usr/x86_64-w64-mingw32 by CMake's own modules.

list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/windows)

# Wide-character Win32 API everywhere; NOMINMAX keeps std::min and std::max usable.
add_compile_definitions(UNICODE _UNICODE NOMINMAX)

if(VORLA_BUILD_TESTS OR NOT DEFINED VORLA_BUILD_TESTS)
  # GoogleTest is compiled for the target from Debian's source package; FindGTest.cmake in
  # cmake/windows/ then reports these targets.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(VORLA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  add_subdirectory(${VORLA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Tests run under Wine through a wrapper that owns the Wine prefix of this build directory.
find_program(VORLA_WINE NAMES wine wine64 wine-stable)
find_program(VORLA_WINESERVER NAMES wineserver wineserver64 wineserver-stable
             PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VORLA_WINE)
  set(VORLA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
else()
  message(WARNING "wine not found: the Windows tests build but cannot run here")
endif()
