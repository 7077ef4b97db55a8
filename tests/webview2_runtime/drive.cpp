// webview2_drive PIPE COMMAND...: sends each COMMAND (a JSON object) to the scripted WebView2 runtime's
// pipe \\.\pipe\PIPE of a running program, prints each answer on a line of its own, and ends with
// status 1 at the first answer that is not {"ok": true, ...}. Waits up to 30 s for the pipe.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/webview2_runtime/control_pipe.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webview2_drive PIPE COMMAND...\n");
    return 2;
  }
  vorla::webview2_runtime::ControlPipe pipe;
  if (!pipe.connect(argv[1], 30000)) {
    std::fprintf(stderr, "webview2_drive: no pipe %ls\n", argv[1]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string line(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line.data(), size, nullptr, nullptr);
    auto reply = pipe.request(line);
    if (!reply) return 2;
    std::fwrite(reply->data(), 1, reply->size(), stdout);
    std::fflush(stdout);
    // Keys come sorted; the answer's own "ok" is the only one at its top level.
    if (reply->find("\"ok\":true") == std::string::npos || reply->find("\"ok\":false") != std::string::npos) return 1;
  }
  return 0;
}
