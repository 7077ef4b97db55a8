/*
 * Converts between UTF-8 and UTF-16 by way of single scalar values. One strict decoder serves both
 * validation and the conversion to UTF-16, so the two agree on what is ill-formed: the first stops
 * there, the second puts in a replacement. The way back joins surrogate pairs and gives up on an
 * unpaired one.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace vorla::platform {

namespace {

// Decodes one scalar value at `i`, advancing it; -1 for an invalid sequence (one byte consumed).
int32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return s[i++], lead;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
  // none of them may lead.
  int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > s.size()) return ++i, -1;
  // For E2 82 AC the mask is 0x7F >> 3 = 0x0F, the lead gives 2, and the loop makes 0x20AC.
  int32_t value = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    uint8_t next = byte(i + k);
    // Only the lead is consumed, so a valid character right after a truncated sequence is still
    // decoded.
    if ((next & 0xC0) != 0x80) return ++i, -1;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr int32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < MINIMUM[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return ++i, -1;
  i += length;
  return value;
}

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (decode(text, i) < 0) return false;
  }
  return true;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    int32_t c = decode(utf8, i);
    if (c < 0) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::optional<std::string> to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    uint32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate, which the next round would otherwise reject as
      // unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string path_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace vorla::platform
