// The placement file reader on arbitrary bytes: it must never crash, and what it accepts must be
// written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "integrations/placement/placement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorla::integrations::placement;
  auto read = parse_placements(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = parse_placements(serialize_placements(*read));
  if (!again || *again != *read) std::abort();
  return 0;
}
