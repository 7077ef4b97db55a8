/*
 * Filters a command line by argument count, then URL syntax, then scheme, so a deep link followed
 * by a further flag, three arguments in all, yields nothing.
 */
#include "integrations/deep_link/scan.h"

#include <algorithm>

#include "base/url.h"

namespace vorla::integrations::deep_link {

std::optional<std::string> scan(std::span<const std::string> arguments, std::span<const std::string> schemes) {
  if (arguments.size() != 2) return std::nullopt;
  auto parsed = url::Url::parse(arguments[1]);
  if (!parsed) return std::nullopt;
  if (std::ranges::find(schemes, parsed->scheme()) == schemes.end()) return std::nullopt;
  return parsed->href();
}

}  // namespace vorla::integrations::deep_link
