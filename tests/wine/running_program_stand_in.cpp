// Stands in for a running copy of the program for the installer tests: it holds the program's
// single-instance mutex and hand-over window and shows one program window. It appends lines to
// the file named by VORLA_TEST_RECORD: "ready <its command line>" once up, "asked to close" when
// its window gets WM_CLOSE (it stays up), and ends when another launch with "--end" tells it to.
// With "--hold <file>" it is no running copy but a process that keeps <file> open without sharing
// deletion, so that the file cannot be renamed; it records "holding" and lets go of the file and
// ends when a launch with "--release" tells it to.
#include <windows.h>

#include <string>

#include "config/build_settings.h"
#include "platform/win32/system_text.h"

namespace {

constexpr UINT END_MESSAGE = WM_APP + 1;
constexpr wchar_t RELEASE_EVENT[] = L"vorla-test-hold-release";

std::wstring name(const wchar_t* suffix) { return vorla::platform::win32::to_wide(vorla::config::IDENTIFIER) + suffix; }

void record(const std::string& line) {
  wchar_t path[32768];
  const DWORD length = GetEnvironmentVariableW(L"VORLA_TEST_RECORD", path, 32768);
  if (!length || length >= 32768) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    record("asked to close");
    return 0;
  }
  if (message == END_MESSAGE) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

int hold(std::wstring path) {
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, RELEASE_EVENT);
  if (!release || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  record("holding");
  WaitForSingleObject(release, INFINITE);
  CloseHandle(file);
  CloseHandle(release);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR command_line, int) {
  const std::wstring handover_class = name(L"-sic");
  const std::wstring handover_title = name(L"-siw");
  if (std::wstring(command_line) == L"--end") {
    HWND running = FindWindowW(handover_class.c_str(), handover_title.c_str());
    return running && PostMessageW(running, END_MESSAGE, 0, 0) ? 0 : 1;
  }
  const std::wstring arguments(command_line);
  if (arguments.starts_with(L"--hold ")) return hold(command_line + 7);
  if (arguments == L"--release") {
    HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, RELEASE_EVENT);
    return release && SetEvent(release) ? 0 : 1;
  }
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name(L"-sim").c_str());
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return 2;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = handover_class.c_str();
  RegisterClassExW(&window_class);
  window_class.lpszClassName = L"VorlaWindow";
  RegisterClassExW(&window_class);
  HWND handover = CreateWindowExW(0, handover_class.c_str(), handover_title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
  HWND main = CreateWindowExW(0, L"VorlaWindow", L"Vorla", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                              instance, nullptr);
  if (!handover || !main) return 3;
  record("ready " + vorla::platform::win32::from_wide(GetCommandLineW()));
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
