// What the files of the runtime's objects share: small helpers, and the commands of the control
// interface's page side that each concern serves (page_command hands them out).
#pragma once

#include <string>

#include "objects.h"

namespace webview2_runtime {

inline Runtime& rt() { return Runtime::get(); }

template <class T>
HRESULT put(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

template <class I>
HRESULT hand_out(I** out, I* object) {
  if (!out) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}

inline std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "null";
  const auto path = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, path);
}

// ExecuteScript's completion, later through the loop. No engine: every script's result is null.
inline void complete_script(ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (!handler) return;
  handler->AddRef();
  rt().post("ExecuteScriptCompleted", [handler] {
    rt().call_handler("ExecuteScriptCompleted", [&] { return handler->Invoke(S_OK, L"null"); });
    handler->Release();
  });
}

// What became of a request the program was asked to decide, in its timeline entry: `outcome`, a
// token the tests compare, and beside it `meaning`, what the runtime does then, for readers.
struct Outcome {
  const char* token;
  const char* meaning;
  Json into(Json entry) const {
    entry["outcome"] = token;
    entry["meaning"] = meaning;
    return entry;
  }
};

// Page-side commands on an open view and one of its frames (see webview2_runtime.h).
Json new_window_command(WebView* view, uint64_t frame, const Json& command);
Json permission_command(WebView* view, uint64_t frame, const Json& command);
Json context_menu_command(WebView* view, uint64_t frame, const Json& command);
Json process_failed_command(WebView* view, uint64_t frame, const Json& command);
Json external_command(WebView* view, uint64_t frame, const Json& command);
Json download_command(WebView* view, uint64_t frame, const Json& command);
Json resource_command(WebView* view, uint64_t frame, const Json& command);

}  // namespace webview2_runtime
