// Escaping text for XML and HTML content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace vorla::markup {

// &, <, >, ' and " become entities; everything else is kept as it is.
inline std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vorla::markup
