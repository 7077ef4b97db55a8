// Files of the user's profile: where per-user settings live, and creating a file of one's own.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/safe_file.h"

namespace vorla::platform {

// The user's roaming application data: the known folder RoamingAppData on Windows,
// $XDG_CONFIG_HOME (or ~/.config) elsewhere.
vorla::Result<std::filesystem::path> roaming_data_folder();

// The user's folder for downloaded files: the known folder Downloads on Windows; elsewhere
// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, or ~/Downloads.
vorla::Result<std::filesystem::path> downloads_folder();

// Creates a new empty file `name` in `folder`, or "stem (1).ext", "stem (2).ext" ... while the
// name is taken: an existing file is never opened or replaced. Returns the file created.
vorla::Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& name);

}  // namespace vorla::platform
