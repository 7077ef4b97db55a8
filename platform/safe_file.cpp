#include "platform/safe_file.h"

namespace vorla::platform {

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  auto replaced = replace_file_if(file, content, {});
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

Result<void> update_file(const std::filesystem::path& file, std::size_t max_bytes, const FileChange& change) {
  for (int attempt = 0; attempt < UPDATE_ATTEMPTS; ++attempt) {
    auto current = read_regular_file(file, max_bytes, FinalLink::refuse);
    if (!current) return std::unexpected(current.error());
    auto wanted = change(*current);
    if (!wanted || wanted == *current) return {};
    // Another program may have written its own edit since the read: keeping ours would drop it.
    auto unchanged = [&] {
      auto now = read_regular_file(file, max_bytes, FinalLink::refuse);
      return now && *now == *current;
    };
    auto replaced = replace_file_if(file, *wanted, unchanged);
    if (!replaced) return std::unexpected(replaced.error());
    if (*replaced) return {};
  }
  return fail("cannot update " + file.string() + ": other programs kept changing it");
}

}  // namespace vorla::platform
