# Cross build: nlohmann-json is header-only, so Debian's host package serves. Only its own directory
# is put on the include path (through a link in the build tree), never the host's /usr/include.
find_path(VORLA_NLOHMANN_JSON_HOST_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)

if(VORLA_NLOHMANN_JSON_HOST_DIR)
  file(STRINGS ${VORLA_NLOHMANN_JSON_HOST_DIR}/nlohmann/detail/abi_macros.hpp _vorla_json_version
       REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
  foreach(_part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*NLOHMANN_JSON_VERSION_${_part} ([0-9]+).*" "\\1" _vorla_json_${_part}
           "${_vorla_json_version}")
  endforeach()
  set(nlohmann_json_VERSION "${_vorla_json_MAJOR}.${_vorla_json_MINOR}.${_vorla_json_PATCH}")

  set(_vorla_json_include ${CMAKE_BINARY_DIR}/deps/nlohmann_json/include)
  if(NOT EXISTS ${_vorla_json_include}/nlohmann)
    file(MAKE_DIRECTORY ${_vorla_json_include})
    file(CREATE_LINK ${VORLA_NLOHMANN_JSON_HOST_DIR}/nlohmann ${_vorla_json_include}/nlohmann SYMBOLIC)
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(nlohmann_json REQUIRED_VARS VORLA_NLOHMANN_JSON_HOST_DIR
                                  VERSION_VAR nlohmann_json_VERSION)

if(nlohmann_json_FOUND AND NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${_vorla_json_include})
endif()
