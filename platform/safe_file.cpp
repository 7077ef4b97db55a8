/*
 * Builds whole-file updates on read_regular_file and replace_file_if. An update reads the file,
 * asks the callback for new content and replaces the file only if a second read still matches the
 * first; otherwise it starts again from a fresh read. A separate sweep deletes leftover
 * temporaries by their name pattern.
 */
#include "platform/safe_file.h"

namespace vorla::platform {

Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  auto replaced = replace_file_if(file, content, {});
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

void remove_leftover_temporaries(const std::filesystem::path& file) {
  // "<name>.<16 hexadecimal digits>.tmp", as replace_file names them.
  using String = std::filesystem::path::string_type;
  const String prefix = file.filename().native() + String(1, '.'), suffix = std::filesystem::path(".tmp").native();
  constexpr std::size_t DIGITS = 16;
  auto is_leftover = [&](const String& name) {
    // With the exact length settled first, the comparisons and name[i] below stay in range:
    // "a.txt" needs 6 + 16 + 4 = 26 characters.
    if (name.size() != prefix.size() + DIGITS + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + DIGITS; ++i) {
      auto c = name[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  std::error_code error;
  std::filesystem::directory_iterator entries(file.parent_path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    if (is_leftover(entry.path().filename().native())) std::filesystem::remove(entry.path(), error);
  }
}

Result<void> update_file(const std::filesystem::path& file, std::size_t max_bytes, const FileChange& change) {
  for (int attempt = 0; attempt < UPDATE_ATTEMPTS; ++attempt) {
    auto current = read_regular_file(file, max_bytes, FinalLink::refuse);
    if (!current) return std::unexpected(current.error());
    auto wanted = change(*current);
    // A missing file differs from an empty one, so an empty string from `change` still creates it.
    if (!wanted || wanted == *current) return {};
    // Another program may have written its own edit since the read: keeping ours would drop it.
    auto unchanged = [&] {
      auto now = read_regular_file(file, max_bytes, FinalLink::refuse);
      // A file missing both times counts as unchanged. A failed read counts as changed, and the
      // next round's first read reports the error if it persists.
      return now && *now == *current;
    };
    auto replaced = replace_file_if(file, *wanted, unchanged);
    if (!replaced) return std::unexpected(replaced.error());
    if (*replaced) return {};
  }
  return fail("cannot update " + file.string() + ": other programs kept changing it");
}

}  // namespace vorla::platform
