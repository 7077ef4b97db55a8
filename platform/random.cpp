/*
 * Turns bytes from fill_random into hexadecimal text, or passes on its error.
 */
#include "platform/random.h"

#include <vector>

namespace vorla::platform {

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::byte> buffer(bytes);
  if (auto filled = fill_random(buffer); !filled) return std::unexpected(filled.error());
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (auto b : buffer) {
    // High digit first, so byte 0x0a gives "0a" and the length stays twice `bytes`.
    hex += DIGITS[std::to_integer<unsigned>(b) >> 4];
    hex += DIGITS[std::to_integer<unsigned>(b) & 0xf];
  }
  return hex;
}

}  // namespace vorla::platform
