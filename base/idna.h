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

// What converts on this machine, so that tests and reports can say what ran.
struct Implementation {
  std::string_view name;  // "ICU", "icu.dll" (Windows 10 1903 and later) or "IdnToAscii" (older Windows, Wine)
  bool nontransitional;   // false: IdnToAscii's own older rules (transitional "ß" -> "ss", among others)
  int unicode_major;      // Unicode version of the mapping table; 0 when unknown
};
Implementation implementation();

}  // namespace vorla::idna
