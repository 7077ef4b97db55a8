/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time through a
 * 24-bit group. Both directions rest on one alphabet: encoding indexes it, decoding uses a reverse
 * table built from it at compile time. Decoding yields either the whole byte vector or an error
 * text, not a partial result.
 */
#include "base/base64.h"

#include <array>

namespace vorla::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot collide with a decoded value, since those end at 63.
constexpr uint8_t INVALID = 0xff;

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> values{};
  values.fill(INVALID);
  // Stopping at 64 leaves out the literal's terminating NUL, so a zero byte in the input stays
  // invalid.
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(ALPHABET[i])] = i;
  return values;
}
constexpr std::array<uint8_t, 256> VALUES = make_values();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += ALPHABET[group >> 18];
    out += ALPHABET[(group >> 12) & 0x3f];
    out += ALPHABET[(group >> 6) & 0x3f];
    out += ALPHABET[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two leftover bytes sit at the top of the group with zeros below. A single 0x41
    // gives 0x410000, whose first two sextets are both 16, hence "QQ==".
    const uint32_t group = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += ALPHABET[group >> 18];
    out += ALPHABET[(group >> 12) & 0x3f];
    out += rest == 2 ? ALPHABET[(group >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("base64: the length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters here, so the index is in range. A third "=" is not
  // counted as padding and fails the table lookup below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 - padding);
  const std::size_t data_end = text.size() - padding;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = i + k;
      // Padding shifts in zeros, which keeps the real bytes at the same positions as in a full
      // group.
      if (at >= data_end) {
        group <<= 6;
        continue;
      }
      const uint8_t value = VALUES[static_cast<uint8_t>(text[at])];
      if (value == INVALID) {
        const auto c = static_cast<uint8_t>(text[at]);
        std::string shown = c == '=' ? "padding '='"
                            : c >= 0x21 && c < 0x7f
                                ? std::string("'") + static_cast<char>(c) + "'"
                                : "byte 0x" + std::string{"0123456789abcdef"[c >> 4]} + "0123456789abcdef"[c & 0xf];
        return fail("base64: invalid " + shown + " at offset " + std::to_string(at));
      }
      group = group << 6 | value;
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    // For "QQ==" data_end is 2, so both tests fail and only the first byte is written.
    if (i + 2 < data_end) out.push_back(static_cast<uint8_t>(group >> 8));
    if (i + 3 < data_end) out.push_back(static_cast<uint8_t>(group));
  }
  if (padding > 0) {
    // The bits that the padding stands for must be zero, or two texts would decode alike.
    const auto last = VALUES[static_cast<uint8_t>(text[data_end - 1])];
    // Two characters carry 12 bits for one byte, leaving 4 over; three carry 18 for two bytes,
    // leaving 2. "QR==" ends in value 17, and 17 & 0x0f is 1, so it is refused.
    const uint8_t unused_mask = padding == 2 ? 0x0f : 0x03;
    if (last & unused_mask) {
      return fail("base64: non-zero bits before the padding at offset " + std::to_string(data_end - 1) +
                  " (not canonical)");
    }
  }
  return out;
}

}  // namespace vorla::base64
