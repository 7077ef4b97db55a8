// The client side of the scripted WebView2 runtime's control pipe, for the programs that drive a program
// running on the double (tests, the bench, webview2_drive): one request per line, one reply per
// line. Also how such a driver finds the program's windows.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::webview2_runtime {

class ControlPipe {
 public:
  ControlPipe() = default;
  ~ControlPipe() { close(); }
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  // Connects to \\.\pipe\<name>, which exists only once the program has asked for its runtime:
  // waits up to `timeout_ms` for it, or until `process` (when given) has ended.
  bool connect(const std::wstring& name, DWORD timeout_ms, HANDLE process = nullptr) {
    const std::wstring path = L"\\\\.\\pipe\\" + name;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
      pipe_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe_ != INVALID_HANDLE_VALUE) return true;
      if (GetTickCount64() - start >= timeout_ms) return false;
      // Fails at once while there is no pipe yet: then the wait is on the process, or a pause.
      if (!WaitNamedPipeW(path.c_str(), 100)) {
        if (process) {
          WaitForSingleObject(process, 100);
        } else {
          Sleep(100);
        }
      }
    }
  }
  bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (connected()) CloseHandle(std::exchange(pipe_, INVALID_HANDLE_VALUE));
  }

  // Sends one request (a JSON text without its newline) and returns the reply line, or nothing
  // when the pipe failed first.
  std::optional<std::string> request(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    DWORD done = 0;
    if (!connected() || !WriteFile(pipe_, line.data(), DWORD(line.size()), &done, nullptr)) return std::nullopt;
    std::string reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos && reply.size() < MAX_REPLY &&
           ReadFile(pipe_, chunk, sizeof(chunk), &done, nullptr) && done > 0) {
      reply.append(chunk, done);
    }
    return reply;
  }

 private:
  static constexpr std::size_t MAX_REPLY = 16u << 20;  // a timeline of a long run stays far below
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// The process's visible top-level windows with a size, as a user sees them.
inline std::vector<HWND> shown_windows(DWORD process) {
  struct Found {
    DWORD process;
    std::vector<HWND> windows;
  } found{process, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* found = reinterpret_cast<Found*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        RECT rect{};
        GetWindowRect(window, &rect);
        if (owner == found->process && IsWindowVisible(window) && rect.right > rect.left && rect.bottom > rect.top) {
          found->windows.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

}  // namespace vorla::webview2_runtime
