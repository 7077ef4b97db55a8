// Reading the JSON text of one page call, which any page can send: nothing in it is trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::host {

struct PageCall {
  std::string command;  // the command identifier
  nlohmann::json args;  // an object unless `bytes`
  bool bytes = false;   // the call carried raw bytes instead of arguments
};

// Reads {"cmd": identifier, "args": {...}} or {"cmd": identifier, "bytes": [...]}. Escapes of lone
// surrogates, which JSON.stringify writes for ill-formed strings, read as U+FFFD, as browsers
// encode such text.
Result<PageCall> read_page_call(std::string_view body);

}  // namespace vorla::host
