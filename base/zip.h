// A ZIP archive reader over zlib: stored and deflated entries, data descriptors, zip64.
// Nothing is written outside the target folder: entries whose names would leave it, and symbolic
// links, fail the whole extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace vorla::zip {

// Writes every entry of the archive below folder (which must exist) and returns the paths of the
// written files and folders, in the archive's order. On failure, files already written stay.
Result<std::vector<std::filesystem::path>> extract(std::span<const uint8_t> archive,
                                                   const std::filesystem::path& folder);

}  // namespace vorla::zip
