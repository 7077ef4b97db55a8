// UTF-8 validation (the replacement of ill-formed sequences is base/utf8.h's) and, for the Windows APIs, UTF-8 <-> UTF-16 conversion (portable, so it is
// tested everywhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::platform {

bool is_valid_utf8(std::string_view text);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::u16string_view utf16);

// The UTF-8 text of a path on every platform (std::filesystem::path::string() is the ANSI code
// page's on Windows).
std::string path_utf8(const std::filesystem::path& path);

}  // namespace vorla::platform
