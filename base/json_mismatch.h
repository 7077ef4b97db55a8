// The wording of a JSON value of the wrong type, shared by every argument check so that a page
// sees one style of message: "invalid type: integer `5`, expected a string". A string is quoted
// as a short escaped excerpt: it came from outside and may reach a diagnostic line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/excerpt.h"

namespace vorla::json {

inline std::string type_mismatch(const nlohmann::json& value, std::string_view expected) {
  using Type = nlohmann::json::value_t;
  std::string found;
  switch (value.type()) {
    case Type::null:
      found = "null";
      break;
    case Type::boolean:
      found = "boolean `" + value.dump() + "`";
      break;
    case Type::number_integer:
    case Type::number_unsigned:
      found = "integer `" + value.dump() + "`";
      break;
    case Type::number_float:
      found = "floating point `" + value.dump() + "`";
      break;
    case Type::string:
      found = "string \"" + excerpt(value.get_ref<const std::string&>()) + "\"";
      break;
    case Type::array:
      found = "sequence";
      break;
    default:
      found = "map";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace vorla::json
