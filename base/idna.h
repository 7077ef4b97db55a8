// Internationalized domain names: UTS #46 "domain to ASCII" as the URL parser needs it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorla::idna {

enum class IdnaError { invalid };  // the URL parser reports it as an invalid international domain name

// UTF-8 in, lower-case ASCII out. Non-transitional processing with CheckBidi and CheckJoiners;
// hyphen placement and DNS lengths are only checked when be_strict (then also STD3 rules).
// The result is not checked for characters a URL host forbids, and may be empty.
std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace vorla::idna
