// webview2_drive PIPE COMMAND...: sends each COMMAND (a JSON object) to the scripted runtime's
// pipe \\.\pipe\PIPE of a running program, prints each answer on a line of its own, and ends with
// status 1 at the first answer that is not {"ok": true, ...}. Waits up to 30 s for the pipe.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webview2_drive PIPE COMMAND...\n");
    return 2;
  }
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  HANDLE pipe = INVALID_HANDLE_VALUE;
  const ULONGLONG start = GetTickCount64();
  while ((pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) ==
         INVALID_HANDLE_VALUE) {
    if (GetTickCount64() - start > 30000) {
      std::fprintf(stderr, "webview2_drive: no pipe %ls\n", name.c_str());
      return 2;
    }
    if (!WaitNamedPipeW(name.c_str(), 250)) Sleep(0);
  }
  for (int i = 2; i < argc; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string line(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line.data(), size, nullptr, nullptr);
    line += '\n';
    DWORD done = 0;
    if (!WriteFile(pipe, line.data(), DWORD(line.size()), &done, nullptr)) return 2;
    std::string reply;
    char chunk[4096];
    while (reply.find('\n') == std::string::npos && ReadFile(pipe, chunk, sizeof(chunk), &done, nullptr) && done > 0) {
      reply.append(chunk, done);
    }
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fflush(stdout);
    // Keys come sorted; the answer's own "ok" is the only one at its top level.
    if (reply.find("\"ok\":true") == std::string::npos || reply.find("\"ok\":false") != std::string::npos) return 1;
  }
  CloseHandle(pipe);
  return 0;
}
