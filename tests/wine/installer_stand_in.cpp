// A stand-in for an installer (and for msiexec): appends its own path and its whole command line
// to the file named by VORLA_TEST_RECORD, one UTF-8 line each, then sets the event named by
// VORLA_TEST_RECORDED so that the test knows the record is complete.
#include <windows.h>

#include <string>

#include "platform/win32/system_text.h"

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  const std::string text = vorla::platform::win32::from_wide(std::wstring_view(self, length)) + "\n" +
                           vorla::platform::win32::from_wide(GetCommandLineW()) + "\n";
  HANDLE file = CreateFileW(variable(L"VORLA_TEST_RECORD").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  HANDLE recorded = OpenEventW(EVENT_MODIFY_STATE, FALSE, variable(L"VORLA_TEST_RECORDED").c_str());
  if (recorded) {
    SetEvent(recorded);
    CloseHandle(recorded);
  }
  return ok ? 0 : 1;
}
