// Reading JSON that came from outside: nested at most MAX_JSON_DEPTH arrays and objects deep, so
// that a hostile document cannot exhaust the stack of whatever walks, copies or prints the value
// afterwards; and error texts that quote only a short excerpt of the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/excerpt.h"

namespace vorla::json {

// Every document this program reads has a handful of levels; 64 leaves room for ignored members
// of any reasonable shape and is far from what a recursive walk of the value can overflow.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

namespace detail {
struct TooDeep {};

// nlohmann's texts carry a "[json.exception.parse_error.101] " tag in front, dropped here, and
// quote the last token read whole, which may be the whole document: only an excerpt is kept.
inline std::string parse_error_text(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  constexpr std::string_view LAST_READ = "; last read: '";
  if (auto at = text.find(LAST_READ); at != std::string_view::npos) {
    auto token = text.substr(at + LAST_READ.size());
    if (token.ends_with('\'')) token.remove_suffix(1);
    return std::string(text.substr(0, at + LAST_READ.size())) + excerpt(token) + "'";
  }
  return excerpt(text, 256);
}
}  // namespace detail

// Parses `text` whole; nesting deeper than `max_depth` containers is an error.
inline Result<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  using Event = nlohmann::json::parse_event_t;
  auto limit = [max_depth](int depth, Event event, nlohmann::json&) {
    // `depth` counts the containers around the one that starts.
    if ((event == Event::object_start || event == Event::array_start) && static_cast<std::size_t>(depth) >= max_depth)
      throw detail::TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const detail::TooDeep&) {
    return fail("the JSON document is nested deeper than " + std::to_string(max_depth) + " levels");
  } catch (const nlohmann::json::exception& error) {
    return fail(detail::parse_error_text(error.what()));
  }
}

}  // namespace vorla::json
