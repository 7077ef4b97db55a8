// Where the web application is: the production base URL, or the VORLA_DESKTOP_URL override.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorla::shell {

// Resolves the base URL from an environment value (nothing when unset or not valid Unicode):
// white space is trimmed from both ends, then every trailing "/"; what is left, if anything, wins.
std::string resolve_base_url(const std::optional<std::string>& environment_value);

// Reads VORLA_DESKTOP_URL on every call; no cache.
std::string desktop_base_url();

}  // namespace vorla::shell
