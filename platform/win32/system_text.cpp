/*
 * Converts between UTF-8 and Windows wide strings by way of UTF-16 text, and builds on that to
 * return system messages as UTF-8.
 */
#include "platform/win32/system_text.h"

#include "platform/utf8.h"

namespace vorla::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  std::u16string wide = to_utf16(utf8);
  // A wchar_t holds one UTF-16 unit on Windows, so the units copy across one for one.
  return std::wstring(wide.begin(), wide.end());
}

std::string from_wide(std::wstring_view wide) {
  std::u16string text(wide.begin(), wide.end());
  if (auto utf8 = to_utf8(text)) return *utf8;
  for (auto& unit : text) {
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = u'\uFFFD';
  }
  return to_utf8(text).value_or(std::string());
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW has allocated nothing in this case, so there is no buffer to free.
  if (length == 0) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.remove_suffix(1);
  // Copied out first, as `text` only views the buffer that is freed next.
  std::string out = from_wide(text);
  LocalFree(buffer);
  return out;
}

}  // namespace vorla::platform::win32
