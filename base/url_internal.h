// Pieces of the URL library shared by its own sources and tests; not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"

namespace vorla::url::detail {

// Percent-encode sets of the URL Standard, as bits so one table serves all of them.
enum EncodeSet : uint8_t {
  C0_CONTROL = 1 << 0,
  FRAGMENT = 1 << 1,
  QUERY = 1 << 2,
  SPECIAL_QUERY = 1 << 3,
  PATH = 1 << 4,
  USERINFO = 1 << 5,
  COMPONENT = 1 << 6,
  FORM_URLENCODED = 1 << 7,
};

// UTF-8 percent-encodes s into out. Ill-formed UTF-8 is encoded as U+FFFD, one per maximal
// ill-formed subsequence, the way decoding bytes to scalar values would.
void append_percent_encoded(std::string& out, std::string_view s, uint8_t set);

// Percent-decodes s into out; "%" not followed by two hex digits stays as it is.
void append_percent_decoded(std::string& out, std::string_view s);

// Replaces ill-formed UTF-8 in s by U+FFFD.
std::string utf8_with_replacement(std::string&& s);

// The host parser: appends the serialized host to out (out is left as it was on failure).
std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_special, std::string& out);

// Url::parse with a lower length limit than the 4 GiB of the offsets, so the too_long path
// can be exercised without allocating gigabytes.
std::expected<Url, ParseError> parse_with_limit(std::string_view input, const Url* base, size_t max_length);

}  // namespace vorla::url::detail
