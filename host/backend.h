// The boundary between the portable host core and a GUI backend (GTK + WebKitGTK, Win32).
// A backend owns the toolkit: windows with one web view each, the event loop, the local origin's
// scheme and the page-call transport. Everything else (bridge scripts, access check, command
// dispatch, events, managed state) lives in the portable core.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorla::host {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

// One window's state, as the page's window queries and the placement read it. A hidden window's
// states are those it will be shown with.
struct WindowSnapshot {
  std::string title;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  double scale_factor = 1;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool visible = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  std::string theme;  // "light" or "dark"
};

struct WindowSpec {
  std::string label;
  std::string url;  // absolute, already parsed and serialised
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  std::string user_agent;
  // Run in the top-level document only, in this order, before the page's own scripts, on every
  // document the window loads.
  std::vector<std::string> init_scripts;
  // Created without being shown: the caller shows it once the window's placement is decided.
  bool hidden = false;
};

// The document that sent a page call, as the engine reports it (never as the page says).
struct CallerDocument {
  std::string window_label;
  std::string webview_label;
  std::string url;     // the calling document's own URL
  std::string origin;  // its security origin as the engine serializes it; decides the access check
  bool main_frame = true;
  uint64_t document = 0;  // names the calling document while it lives; 0 when the backend cannot tell
};

// Settles one page call in the document that sent it; called on the UI thread (destroyed on any).
// `ok` resolves the promise with `json` (a JSON text); otherwise it rejects with `json` (a JSON
// string holding the error text). Calling it after that document has gone is harmless: the answer
// is dropped.
using PageReply = std::function<void(bool ok, std::string json)>;

// One call from a page's bridge: where it came from, the invocation key, and the JSON text of the
// call ({"cmd": ..., "args": ...} or {"cmd": ..., "bytes": [...]}).
struct PageMessage {
  CallerDocument caller;
  std::string key;
  std::string body;
};

// document_replaced: the window's top-level document has given way to another one (a navigation
// or a reload), before anything of the new one has run.
enum class WindowEventKind { moved, resized, focus_changed, close_requested, destroyed, document_replaced };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  PhysicalPosition position = {};  // moved: the new outer position
  PhysicalSize size = {};          // resized: the new inner size
};

// A file served on the local origin.
struct LocalResponse {
  std::string content_type;
  std::string body;
};

// Straight 8-bit RGBA, rows top to bottom.
struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

// A download that a page started, as the engine reports it.
struct DownloadRequest {
  std::string window_label;
  std::string url;             // what is downloaded (blob: and data: included)
  std::string document_url;    // the window's top-level document
  std::string suggested_name;  // from the response or the link, not yet made safe
};

// Where an admitted download is written. `finished` runs once on the UI thread: with no error
// once the file is complete, or with the reason it failed (the file is then removed).
struct DownloadTarget {
  std::filesystem::path file;  // created (empty) by the core: the engine writes over it
  std::function<void(const vorla::Result<>&)> finished;
};

// Why a navigation did not load its document. Runs at most once, on the UI thread, never from
// inside the navigate() call that started it; a navigation that commits its document, or whose
// window goes first, reports nothing.
using NavigationFailed = std::function<void(const Error&)>;

// A link of a scheme that does not load in a web view (mailto:, another program's), as a page of
// `window_label` asked for it. The engine launches nothing by itself.
struct ExternalLink {
  std::string window_label;
  std::string url;
};

struct BackendSettings {
  std::string identifier;    // names the web views' profile folder
  WindowIcon icon;           // every window's
  std::string local_scheme;  // scheme of the local origin, e.g. "vorla-app"
  // Answers every request of the local origin; the argument is the URL path, still percent-encoded.
  std::function<LocalResponse(std::string_view path)> serve_local;
  // Called on the UI thread for every page call.
  std::function<void(PageMessage, PageReply)> on_page_call;
  std::function<void(const WindowEvent&)> on_window_event;
  // Called on the UI thread before a download writes anything; nothing cancels it.
  std::function<std::optional<DownloadTarget>(const DownloadRequest&)> on_download;
  // Called on the UI thread with such a link; without it nothing opens. Backends whose engine
  // opens such links itself (or not at all) need not call it.
  std::function<void(const ExternalLink&)> on_external_link;
  // Called on the UI thread when the first web view cannot come up, in a backend whose web views
  // come up after their window: the application cannot run. A failure found while a window is
  // created fails create_window() instead.
  std::function<void(const vorla::Error&)> on_fatal_error;
  // The page (of the local origin) that a window shows when its web content keeps crashing and
  // reloading no longer helps. Empty: such a window is left as it is.
  std::string fallback_url;
  // The clock that counts those crashes; the steady clock when empty (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual const std::string& label() const = 0;
  // Gives the window the focus and brings it to the foreground; best effort.
  virtual void focus() = 0;
  // Loads `url` in the window; `failed` hears if that navigation ends without its document (the
  // address cannot be reached, the engine refuses it, another navigation cancels it).
  virtual void navigate(const std::string& url, NavigationFailed failed = nullptr) = 0;
  // Runs a script in the window's current top-level document.
  virtual void evaluate_script(const std::string& script) = 0;
  // Hands one event (`message`, a JSON text) to the page listener `handler` of `document` only,
  // through the bridge's own delivery function; calls `gone` on the UI thread when that document
  // no longer exists or no longer shows. Backends that cannot name documents deliver into the
  // current top-level document.
  virtual void deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                             std::function<void()> gone) {
    (void)document;
    (void)gone;
    evaluate_script("window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.deliverEvent(" + std::to_string(handler) +
                    "," + message + ")");
  }
  // The one way to read the window's state.
  virtual WindowSnapshot snapshot() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual void close() = 0;

  // Placement, in physical pixels: the outer position includes the frame, the inner size is the
  // web view's area. On a hidden window the setters decide how it will appear when shown, and the
  // getters read what it will be (the snapshot's places and sizes are the shown window's).
  virtual vorla::Result<PhysicalPosition> outer_position() const = 0;
  virtual vorla::Result<PhysicalSize> inner_size() const = 0;
  virtual vorla::Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual vorla::Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual vorla::Result<void> set_maximized(bool maximized) = 0;
  virtual vorla::Result<void> set_minimized(bool minimized) = 0;
  virtual vorla::Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual vorla::Result<void> set_decorated(bool decorated) = 0;
  virtual vorla::Result<void> set_visible(bool visible) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Initialises the toolkit; called once, before any window exists.
  virtual Result<void> start(BackendSettings settings) = 0;
  // Refused when the label is taken.
  virtual Result<BackendWindow*> create_window(const WindowSpec& spec) = 0;
  virtual BackendWindow* find_window(std::string_view label) = 0;
  virtual std::vector<BackendWindow*> windows() = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual std::optional<PhysicalPosition> cursor_position() const = 0;
  // Runs the event loop; `on_started` runs once on the UI thread when the loop is running.
  // Returns when the last window has closed (or quit() was called).
  virtual void run(std::function<void()> on_started) = 0;
  virtual void quit() = 0;
  // Thread-safe: queues work for the UI thread.
  virtual void post_to_ui(std::function<void()> work) = 0;
  // Thread-safe: whether the caller runs on the UI thread (the thread that runs the loop).
  virtual bool is_ui_thread() const = 0;
  // On the UI thread, when the process is about to end without the loop returning (an update's
  // installer takes over): let go of the engine's objects, so that the engine sees its clients
  // leave. The windows stay until the process ends; their web views are gone.
  virtual void release_engine() {}
};

// Loads the platform's backend (on Linux a shared module, so that a second instance that only
// forwards its command line never loads the GUI libraries).
Result<std::unique_ptr<Backend>> load_backend();

}  // namespace vorla::host
