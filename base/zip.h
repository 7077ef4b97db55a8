// A ZIP archive reader over zlib: stored and deflated entries, data descriptors, zip64.
// Nothing is written outside the target folder: entries whose names would leave it, and symbolic
// links, fail the whole extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorla::zip {

// Where the entries go. Names are relative, with "/" between components, and have passed the
// checks above; folders come before what they hold.
class Target {
 public:
  // Takes the pieces of a file's content, in order.
  using Write = std::function<void(std::span<const uint8_t>)>;
  // Produces a file's content through the writer it is given.
  using Fill = std::function<Result<>(const Write&)>;

  virtual ~Target() = default;
  virtual Result<> make_folder(std::string_view name) = 0;
  // Creates the file, fills it and closes it; the first write error is the result.
  virtual Result<> write_file(std::string_view name, const Fill& fill) = 0;
};

// Checks every entry, then writes them all to `target` in the archive's order. On failure,
// entries already written stay.
Result<> extract(std::span<const uint8_t> archive, Target& target);

// Into `folder` (which must exist) by path; gives the paths of the written files and folders.
Result<std::vector<std::filesystem::path>> extract(std::span<const uint8_t> archive,
                                                   const std::filesystem::path& folder);

}  // namespace vorla::zip
