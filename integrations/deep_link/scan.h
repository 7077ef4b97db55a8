// Whether a command line carries a deep link: a pure function, apart so that it can be fuzzed alone.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vorla::integrations::deep_link {

// The deep link an argument list carries: exactly the program path and one argument that parses
// as an absolute URL of one of `schemes`. Answers the URL's normalised serialisation.
std::optional<std::string> scan(std::span<const std::string> arguments, std::span<const std::string> schemes);

}  // namespace vorla::integrations::deep_link
