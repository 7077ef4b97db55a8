// The Win32 backend: top-level windows, the message loop and hand-over to the UI thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/backend.h"
#include "host/win32/web_content.h"

namespace vorla::host::win32 {

class Win32Backend;

class Win32Window final : public BackendWindow {
 public:
  Win32Window(Win32Backend& backend, const WindowSpec& spec);
  ~Win32Window() override;

  const std::string& label() const override { return label_; }
  void focus() override;
  void navigate(const std::string& url, NavigationFailed failed) override;
  void evaluate_script(const std::string& script) override;
  void deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                     std::function<void()> gone) override;
  WindowSnapshot snapshot() const override;
  std::optional<Monitor> current_monitor() const override;
  void start_dragging() override;
  void toggle_maximize() override;
  void close() override;

  vorla::Result<PhysicalPosition> outer_position() const override;
  vorla::Result<PhysicalSize> inner_size() const override;
  vorla::Result<void> set_outer_position(PhysicalPosition position) override;
  vorla::Result<void> set_inner_size(PhysicalSize size) override;
  vorla::Result<void> set_maximized(bool maximized) override;
  vorla::Result<void> set_minimized(bool minimized) override;
  vorla::Result<void> set_fullscreen(bool fullscreen) override;
  vorla::Result<void> set_decorated(bool decorated) override;
  vorla::Result<void> set_visible(bool visible) override;

  HWND hwnd() const { return hwnd_; }

 private:
  friend class Win32Backend;
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  SIZE outer_size_for(const LogicalSize& inner, UINT dpi) const;
  void emit(WindowEventKind kind);
  // Moves or resizes the rectangle the window has when neither maximised nor minimised.
  vorla::Result<void> change_normal_rect(const std::function<void(RECT&)>& change);

  Win32Backend& backend_;
  std::string label_;
  LogicalSize inner_size_;
  LogicalSize min_inner_size_;
  HWND hwnd_ = nullptr;
  // Events start once the backend lists the window, not during CreateWindowExW.
  bool announced_ = false;
  // Maximised while hidden: shown maximised, at once (the system cannot hold the state hidden).
  bool maximize_when_shown_ = false;
  // Fullscreen is a frameless window over its monitor; what it had before comes back after.
  bool fullscreen_ = false;
  LONG_PTR style_before_fullscreen_ = 0;
  WINDOWPLACEMENT placement_before_fullscreen_{};
  std::unique_ptr<WebContent> content_;
};

class Win32Backend final : public Backend {
 public:
  explicit Win32Backend(WebContentFactory web_content = blank_web_content());
  ~Win32Backend() override;
  Win32Backend(const Win32Backend&) = delete;
  Win32Backend& operator=(const Win32Backend&) = delete;

  Result<void> start(BackendSettings settings) override;
  Result<BackendWindow*> create_window(const WindowSpec& spec) override;
  BackendWindow* find_window(std::string_view label) override;
  std::vector<BackendWindow*> windows() override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  void run(std::function<void()> on_started) override;
  void quit() override;
  // Thread-safe once start() has returned (before that, UI thread only).
  void post_to_ui(std::function<void()> work) override;
  bool is_ui_thread() const override { return GetCurrentThreadId() == ui_thread_; }
  void release_engine() override;

 private:
  friend class Win32Window;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void run_posted_work();
  void window_destroyed(Win32Window* window);

  WebContentFactory web_content_;
  BackendSettings settings_;
  std::string profile_folder_;
  HINSTANCE instance_ = nullptr;
  ATOM window_class_ = 0;
  ATOM dispatch_class_ = 0;
  // Message-only window: posted work is not lost in modal loops (sizing, menus) as thread
  // messages would be.
  HWND dispatch_window_ = nullptr;
  DWORD ui_thread_ = 0;
  bool shutting_down_ = false;
  std::vector<std::unique_ptr<Win32Window>> windows_;

  std::mutex work_mutex_;
  std::deque<std::function<void()>> work_;
};

}  // namespace vorla::host::win32
