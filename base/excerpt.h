// A short, printable excerpt of bytes that came from outside, for a diagnostic line: control
// characters, quotes, backslashes and bytes of 0x80 and more written as escapes, and at most
// `limit` bytes of the input shown, with "..." where it was cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorla {

inline constexpr std::size_t EXCERPT_LENGTH = 64;

inline std::string excerpt(std::string_view bytes, std::size_t limit = EXCERPT_LENGTH) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  const bool cut = bytes.size() > limit;
  if (cut) bytes = bytes.substr(0, limit);
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace vorla
