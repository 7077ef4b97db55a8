#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdio>

#include "platform/installer.h"
#include "platform/win32/system_text.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> last_error() {
  const DWORD code = GetLastError();
  return fail(win32::error_text(code), code);
}

}  // namespace

Result<std::filesystem::path> program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> launch_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (!argv) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::from_wide(argv[i]));
  LocalFree(argv);
  return arguments;
}

Result<std::filesystem::path> temporary_folder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return last_error();
  return std::filesystem::path(std::wstring(buffer, length));
}

Result<std::filesystem::path> system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return last_error();
  return std::filesystem::path(std::wstring(buffer, length));
}

Result<> start_installer(const InstallerLaunch& launch) {
  const std::wstring file = launch.file.wstring();
  const std::wstring parameters = win32::to_wide(launch.parameters);
  // Its outcome is not seen: the process ends right after, whatever it returned.
  (void)ShellExecuteW(nullptr, L"open", file.c_str(), parameters.c_str(), nullptr, SW_SHOW);
  return {};
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vorla::platform
