// Where the web view of a Win32 window sits. The window owns one WebContent, which fills its client
// area: WebView2 in the program, a blank stand-in in the window tests (Wine has no WebView2 runtime).
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::host::win32 {

struct WebContentSpec {
  std::string window_label;
  std::string url;
  std::string user_agent;
  // Top-level document only, in order, before the page's own scripts, on every document.
  std::vector<std::string> init_scripts;
  // The web view's profile; empty when it could not be determined (the runtime's default applies).
  std::string profile_folder;
  // Queues work for the UI loop (thread-safe): what the engine reports is served from there, after
  // the engine's callback has returned.
  std::function<void(std::function<void()>)> post_to_ui;
};

class WebContent {
 public:
  virtual ~WebContent() = default;
  // Starts loading `url`; the error is the engine's refusal to start. `failed` hears, from the loop,
  // if that navigation then ends without its document (BackendWindow::navigate's contract).
  virtual Result<void> navigate(const std::string& url, NavigationFailed failed) = 0;
  virtual void evaluate_script(const std::string& script) = 0;
  // Posts one event to the page listener `handler` of `document`; false when that document is no
  // longer shown (nothing is posted then).
  virtual bool deliver_event(uint64_t document, uint64_t handler, const std::string& message) {
    (void)document;
    (void)handler;
    (void)message;
    return false;
  }
  // The parent window's client area, in physical pixels.
  virtual void set_bounds(const RECT& client) = 0;
  virtual void focus() = 0;
  // The parent window moved (the web view places its pop-ups by it).
  virtual void parent_moved() {}
};

// Creates the web content inside `parent`. Page calls and local-origin requests reach the host
// through `settings` (its callbacks outlive every window). The content may come up later: what is
// asked of it meanwhile waits. A failure known at once fails the window's creation; one that comes
// later goes to `settings.on_fatal_error` while no web view has come up yet, else closes the window.
using WebContentFactory = std::function<Result<std::unique_ptr<WebContent>>(HWND parent, const WebContentSpec& spec,
                                                                            const BackendSettings& settings)>;

// Content that keeps its address and shows nothing.
WebContentFactory blank_web_content();

// The system web view. Every window of the process shares one environment (the profile folder of
// the first window's spec); a missing runtime or loader DLL fails the window's creation.
WebContentFactory webview2_web_content();

}  // namespace vorla::host::win32
