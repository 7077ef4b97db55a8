// Reading the JSON text of one page call, which any page can send: nothing in it is trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::host {

struct PageCall {
  std::string command;  // the command identifier
  nlohmann::json args;  // an object unless `bytes`
  bool bytes = false;   // the call carried raw bytes instead of arguments
};

// What one call may carry: larger or deeper texts are refused before they are parsed.
inline constexpr std::size_t MAX_PAGE_CALL_BYTES = 1 << 20;
inline constexpr std::size_t MAX_PAGE_CALL_DEPTH = 64;

// Reads {"cmd": identifier, "args": {...}} or {"cmd": identifier, "bytes": [...]}. Escapes of lone
// surrogates, which JSON.stringify writes for ill-formed strings, read as U+FFFD, as browsers
// encode such text. Refuses a text over MAX_PAGE_CALL_BYTES or nested deeper than
// MAX_PAGE_CALL_DEPTH with a message that says so.
Result<PageCall> read_page_call(std::string_view body);

}  // namespace vorla::host
