#include "base/zip.h"

namespace vorla::zip {
Result<std::vector<std::filesystem::path>> extract(std::span<const uint8_t>, const std::filesystem::path&) {
  return fail("not implemented yet");
}
}  // namespace vorla::zip
