// The desktop's opener program: given a URL, it starts the user's handler for it and exits.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace vorla::platform {

// Runs the opener on `url` and waits for it: "rundll32.exe url.dll,FileProtocolHandler <url>"
// from the system directory on Windows, "xdg-open <url>" from PATH elsewhere. Gives the
// opener's exit code, or why it could not be started.
Result<uint32_t> run_system_opener(std::string_view url);

}  // namespace vorla::platform
