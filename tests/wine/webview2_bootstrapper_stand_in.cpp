// Stands in for Microsoft's WebView2 Evergreen Bootstrapper in the installer tests. It appends
// "bootstrapper" and its arguments, one UTF-8 line, to the file named by VORLA_TEST_RECORD. Then it
// registers a runtime as a per-user install of the real one does (the "pv" value of the runtime's
// EdgeUpdate client key under HKCU) and ends with 0; or, when VORLA_TEST_BOOTSTRAPPER_STATUS is
// set, registers nothing and ends with that status.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cwchar>
#include <string>

#include "platform/win32/system_text.h"

namespace {

constexpr wchar_t CLIENT_KEY[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t VERSION[] = L"131.0.2903.70";

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

bool record(const std::wstring& line) {
  HANDLE file = CreateFileW(variable(L"VORLA_TEST_RECORD").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = vorla::platform::win32::from_wide(line) + "\n";
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring line = L"bootstrapper";
  for (int i = 1; i < count; ++i) line += L" " + std::wstring(arguments[i]);
  LocalFree(arguments);
  if (!record(line)) return 100;
  const std::wstring status = variable(L"VORLA_TEST_BOOTSTRAPPER_STATUS");
  if (!status.empty()) return static_cast<int>(std::wcstoul(status.c_str(), nullptr, 0));
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, CLIENT_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != 0)
    return 101;
  const LONG set = RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(VERSION), sizeof VERSION);
  RegCloseKey(key);
  return set == 0 ? 0 : 102;
}
