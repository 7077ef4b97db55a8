#include <windows.h>

#include <string>

#include "platform/system_opener.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

Result<uint32_t> run_system_opener(std::string_view url) {
  // Taken from the system directory by its full path: a bare name would also be searched for in
  // the program's and the current directory first.
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    DWORD code = GetLastError();
    return std::unexpected(Error(win32::error_text(code), code));
  }
  std::string program = win32::from_wide(std::wstring_view(directory, length)) + "\\rundll32.exe";
  const std::string arguments[] = {"url.dll,FileProtocolHandler", std::string(url)};
  return run_and_wait(program, arguments);
}

}  // namespace vorla::platform
