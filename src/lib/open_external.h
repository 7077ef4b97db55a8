// The `open_external` command: hands a URL of a few known schemes to the system opener.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::shell {

// The schemes `open_external` hands on; compared with the parser's lower-case scheme.
inline constexpr std::array<std::string_view, 5> EXTERNAL_SCHEMES = {"http", "https", "ssh", "vscode", "cursor"};

bool is_external_scheme(std::string_view scheme);

// The text the opener receives for `url`: its serialisation after parsing. The error is the
// page's rejection text (the parser's failure, or "scheme not allowed: <scheme>").
Result<std::string> external_url(std::string_view url);

// "exit code: " and the code, in decimal, or as 0x-prefixed lower-case hexadecimal when its
// highest bit is set (those are NTSTATUS-like values, unreadable in decimal).
std::string exit_code_text(uint32_t code);

// Parses, checks the scheme, runs the system opener and waits for it to end.
Result<void> open_external(std::string_view url);

}  // namespace vorla::shell
