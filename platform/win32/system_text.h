// Texts for the Win32 side of the platform services: wide strings and the system's error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vorla::platform::win32 {

std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates (which a file name may hold) become U+FFFD.
std::string from_wide(std::wstring_view wide);
// The system's message for an error number, without the trailing line break.
std::string error_text(DWORD code);

}  // namespace vorla::platform::win32
