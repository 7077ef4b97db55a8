# The WebView2 SDK, restored from NuGet by scripts/bootstrap (pinned in webview2-sdk/VERSION).
# Gives WebView2::headers and WebView2_LOADER_DLL. The build tree also gets what MinGW needs beside
# the SDK's headers, generated from them: a header under the letter case the SDK includes it by,
# and each interface's id declared so that __uuidof knows it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/webview2-sdk/VERSION WebView2_VERSION LIMIT_COUNT 1)
string(STRIP "${WebView2_VERSION}" WebView2_VERSION)
if(DEFINED ENV{NUGET_PACKAGES})
  set(_webview2_packages "$ENV{NUGET_PACKAGES}")
else()
  set(_webview2_packages "$ENV{HOME}/.nuget/packages")
endif()
set(VORLA_WEBVIEW2_SDK_DIR "${_webview2_packages}/microsoft.web.webview2/${WebView2_VERSION}"
    CACHE PATH "Folder of the Microsoft.Web.WebView2 package (scripts/bootstrap restores it)")

find_path(WebView2_INCLUDE_DIR WebView2.h PATHS ${VORLA_WEBVIEW2_SDK_DIR}/build/native/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(WebView2_LOADER_DLL WebView2Loader.dll PATHS ${VORLA_WEBVIEW2_SDK_DIR}/build/native/x64
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(WebView2
  REQUIRED_VARS WebView2_INCLUDE_DIR WebView2_LOADER_DLL
  VERSION_VAR WebView2_VERSION
  REASON_FAILURE_MESSAGE "run scripts/bootstrap, or set VORLA_WEBVIEW2_SDK_DIR")

if(WebView2_FOUND AND NOT TARGET WebView2::headers)
  set(_shims ${CMAKE_BINARY_DIR}/webview2-mingw)
  file(CONFIGURE OUTPUT ${_shims}/EventToken.h CONTENT "#include <eventtoken.h>\n")

  file(STRINGS ${WebView2_INCLUDE_DIR}/WebView2.h _iids
       REGEX "^EXTERN_C __declspec\\(selectany\\) const IID IID_[A-Za-z0-9_]+ = ")
  set(_uuids "")
  foreach(_line IN LISTS _iids)
    string(REGEX REPLACE ".*IID_([A-Za-z0-9_]+) = {([^,]+),([^,]+),([^,]+),{([^}]+)}};.*"
           "__CRT_UUID_DECL(\\1, \\2, \\3, \\4, \\5)" _decl "${_line}")
    string(APPEND _uuids "${_decl}\n")
  endforeach()
  file(STRINGS ${WebView2_INCLUDE_DIR}/WebView2EnvironmentOptions.h _target
       REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION ")
  string(REGEX REPLACE ".*VERSION (L\"[^\"]+\").*" "\\1" _target "${_target}")
  file(CONFIGURE OUTPUT ${_shims}/webview2_mingw.h CONTENT
"// Generated from the WebView2 SDK ${WebView2_VERSION} by FindWebView2.cmake.
#pragma once
#include <WebView2.h>
// The runtime version the SDK was made for, which the environment options report to the loader.
#define VORLA_WEBVIEW2_TARGET_VERSION ${_target}
${_uuids}")

  add_library(WebView2::headers INTERFACE IMPORTED)
  target_include_directories(WebView2::headers SYSTEM INTERFACE ${WebView2_INCLUDE_DIR} ${_shims})
endif()
