#include "host/win32/win32_backend.h"

namespace vorla::host {

// Linked in: unlike the GTK module, the Win32 backend brings in only system DLLs (the WebView2
// loader is loaded when the first window is created).
Result<std::unique_ptr<Backend>> load_backend() {
  return std::make_unique<win32::Win32Backend>(win32::webview2_web_content());
}

}  // namespace vorla::host
