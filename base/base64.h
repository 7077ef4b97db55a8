// Base64 with the standard alphabet ("+", "/") and "=" padding. The decoder accepts only the
// canonical form: padding present, no whitespace, unused bits of the last group zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorla::base64 {

std::string encode(std::span<const uint8_t> bytes);

Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace vorla::base64
