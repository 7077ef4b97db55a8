// Fatal start-up errors, made visible to the user of the GUI program. The text has already gone to
// the standard error stream, which such a program's user does not see.
#pragma once

#include <string_view>

namespace vorla::platform {

// Windows: a message box titled `title`, returning once the user has dismissed it. Linux: nothing
// (the desktop shows no stream either, but there is no toolkit loaded to show it with).
void show_fatal_error(std::string_view title, std::string_view text);

}  // namespace vorla::platform
