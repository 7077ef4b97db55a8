/*
 * Shows an error box that has no owner window, and returns once the user has dismissed it.
 */
#include "platform/fatal_error.h"

#include <windows.h>

#include "platform/win32/system_text.h"

namespace vorla::platform {

void show_fatal_error(std::string_view title, std::string_view text) {
  MessageBoxW(nullptr, win32::to_wide(text).c_str(), win32::to_wide(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vorla::platform
