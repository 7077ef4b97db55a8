/*
 * Picks the base URL by trimming an environment value, with the production URL as the fallback;
 * the result is not checked for being a URL.
 */
#include "src/lib/base_url.h"

#include <cstdint>

#include "config/app_configuration.h"
#include "platform/environment.h"

namespace vorla::shell {

namespace {

// Length of the Unicode white space character (White_Space property) that starts or ends `text`
// at `at_end`, or 0.
std::size_t white_space_length(std::string_view text, bool at_end) {
  // The entries are UTF-8 sequences of one to three bytes, so the returned size removes a whole
  // character: 2 for U+00A0, 3 for U+3000.
  static constexpr std::string_view WHITE_SPACE[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto space : WHITE_SPACE) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string resolve_base_url(const std::optional<std::string>& environment_value) {
  if (!environment_value) return std::string(config::PRODUCTION_BASE_URL);
  std::string_view value = *environment_value;
  while (auto n = white_space_length(value, false)) value.remove_prefix(n);
  while (auto n = white_space_length(value, true)) value.remove_suffix(n);
  while (value.ends_with('/')) value.remove_suffix(1);
  // White space goes before the slashes and is not trimmed again: " x// " becomes "x//" and then
  // "x", while "/" alone ends up empty and falls back here.
  if (value.empty()) return std::string(config::PRODUCTION_BASE_URL);
  return std::string(value);
}

std::string desktop_base_url() { return resolve_base_url(platform::environment_variable("VORLA_DESKTOP_URL")); }

}  // namespace vorla::shell
