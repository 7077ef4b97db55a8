// Handing URLs and files to the desktop: the user's default handlers and the file manager.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::platform {

// Opens `target` (a URL, or a path) with the desktop's default handler for it, or with
// `program` given the target as its argument. No check of the target is made here: callers
// decide what may be opened. Returns without waiting for the handler to finish; the error is
// the system's text.
Result<void> open_with_default_handler(std::string_view target, std::optional<std::string_view> program = {});

// Shows the folders holding `paths` in the file manager with those items selected.
Result<void> reveal_items_in_dir(std::span<const std::string> paths);

}  // namespace vorla::platform
