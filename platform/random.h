// Cryptographically secure random bytes from the operating system.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "base/error.h"

namespace vorla::platform {

// Fills `out` from the system's generator (getrandom on Linux; BCryptGenRandom, then RtlGenRandom,
// on Windows). A failure's text begins with "getrandom failed".
Result<void> fill_random(std::span<std::byte> out);

// `bytes` random bytes as lower-case hexadecimal.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace vorla::platform
