// Well-formed UTF-8 and the replacement of what is not, as browsers decode: each maximal subpart
// of an ill-formed sequence becomes one U+FFFD (the Unicode Standard's recommended practice).
// Header-only, so that the platform layer uses it without linking the rest of base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorla {

// Length of the well-formed sequence at `i`, or the negated length of its maximal subpart (the
// longest prefix that could start a well-formed sequence; at least one byte).
inline int utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  int length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) return -k;
    uint8_t next = byte(i + k);
    bool fits = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) return -k;
  }
  return length;
}

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal subpart.
inline std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    int length = utf8_sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += -length;
    }
  }
  return out;
}

}  // namespace vorla
