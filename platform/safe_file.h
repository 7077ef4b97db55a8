// Reading and replacing whole files in the user's folders, where anything may have been put at a
// path: a FIFO, a device, a folder, a link, a file of any size.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::platform {

// Whether a symbolic link (on Windows: any reparse point) as the path's last component is read
// through or refused like any other thing that is not a regular file.
enum class FinalLink { follow, refuse };

// The content of the regular file at `file`, or nothing when nothing is there. Never blocks on
// what it opens and never reads more than `max_bytes`. Fails, naming the file, when the path holds
// anything but a regular file, when the file is larger than `max_bytes`, and on read errors.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                     FinalLink final_link);

// Replaces `file` with `content` such that a crash or power loss leaves either the old file or
// the new one, never a mix: the content goes to a new file, created exclusively under an
// unpredictable name beside `file`, is flushed to the disk and renamed over `file`. Whatever was
// at the path (a link too) is replaced, never written through. A regular file's permissions stay.
Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

// Removes the temporary files that replace_file leaves beside `file` when the process ends between
// creating one and renaming it. Only for a file that one process at a time writes: another
// writer's file in progress would go too.
void remove_leftover_temporaries(const std::filesystem::path& file);

// As replace_file, but `still_current` is asked just before the rename; when it answers false the
// new file is dropped, `file` is left as it is and the answer is false.
Result<bool> replace_file_if(const std::filesystem::path& file, std::string_view content,
                             const std::function<bool()>& still_current);

// The new content of a file given its current one (nothing: no file), or nothing to leave it.
using FileChange = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// Reads `file` (as read_regular_file, its last component not followed) and replaces it with what
// `change` makes of it. When another program changed the file between the read and the replace,
// the change is made again on what is there now, so that its edit is not lost; after
// UPDATE_ATTEMPTS such rounds the update fails.
Result<void> update_file(const std::filesystem::path& file, std::size_t max_bytes, const FileChange& change);
inline constexpr int UPDATE_ATTEMPTS = 8;

}  // namespace vorla::platform
