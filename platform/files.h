// Files of the user's profile: where per-user settings live, and replacing a file whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vorla::platform {

// The user's roaming application data: the known folder RoamingAppData on Windows,
// $XDG_CONFIG_HOME (or ~/.config) elsewhere.
vorla::Result<std::filesystem::path> roaming_data_folder();

// Replaces `file` with `content` such that a crash or power loss leaves either the old file or
// the new one, never a mix: the content goes to a temporary file beside it, is flushed to the
// disk, and the temporary file is renamed over `file`.
vorla::Result<void> replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace vorla::platform
