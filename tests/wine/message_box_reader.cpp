// Answers a message box as a user would, for the installer tests: "message_box_reader SECONDS"
// waits up to SECONDS for a shown message box of any process, prints its message (UTF-8), presses
// OK and ends with 0; with 1 when none appeared in time. A message box is a dialog (#32770) whose
// message is a static control with the id 0xFFFF; installers' own windows are dialogs too, so the
// message is what tells them apart.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/win32/system_text.h"

namespace {

std::string text_of(HWND window) {
  wchar_t text[4096] = {};
  const int length = GetWindowTextW(window, text, 4096);
  return vorla::platform::win32::from_wide(std::wstring_view(text, length > 0 ? length : 0));
}

struct Box {
  HWND window = nullptr;
  std::string message;
};

BOOL CALLBACK find_message(HWND child, LPARAM data) {
  if ((GetDlgCtrlID(child) & 0xFFFF) != 0xFFFF) return TRUE;
  reinterpret_cast<Box*>(data)->message = text_of(child);
  return reinterpret_cast<Box*>(data)->message.empty();
}

BOOL CALLBACK find_box(HWND window, LPARAM data) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (!IsWindowVisible(window) || std::wstring(name) != L"#32770") return TRUE;
  EnumChildWindows(window, find_message, data);
  if (reinterpret_cast<Box*>(data)->message.empty()) return TRUE;
  reinterpret_cast<Box*>(data)->window = window;
  return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const ULONGLONG deadline = GetTickCount64() + (argc > 1 ? std::wcstoull(argv[1], nullptr, 10) : 60) * 1000;
  Box box;
  while (!box.window) {
    if (GetTickCount64() > deadline) return 1;
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&box));
    if (!box.window) Sleep(100);
  }
  std::printf("%s\n", box.message.c_str());
  std::fflush(stdout);
  PostMessageW(box.window, WM_COMMAND, IDOK, 0);
  return 0;
}
