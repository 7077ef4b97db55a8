// The deep-link scan over arbitrary command lines (arguments split at NUL bytes): it must not crash,
// takes a link only from a list of exactly two, and what it answers is a fixed point of the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/url.h"
#include "integrations/deep_link/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      arguments.emplace_back();
    else
      arguments.back() += static_cast<char>(data[i]);
  }
  static const std::vector<std::string> schemes = {"vorla", "vorla-app"};
  auto link = vorla::integrations::deep_link::scan(arguments, schemes);
  if (!link) return 0;
  if (arguments.size() != 2) std::abort();
  auto again = vorla::url::Url::parse(*link);
  if (!again || again->href() != *link) std::abort();
  if (again->scheme() != "vorla" && again->scheme() != "vorla-app") std::abort();
  return 0;
}
