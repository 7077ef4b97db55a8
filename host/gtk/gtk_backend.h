// The GTK backend's classes, shared by its files (internal to host/gtk): the window
// (gtk_window.cpp), the backend (gtk_backend.cpp), the page channel (gtk_page_channel.cpp) and
// downloads (gtk_downloads.cpp). Everything runs on the UI thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend.h"
#include "host/crash_loop.h"
#include "platform/posix/glib_ptr.h"

namespace vorla::host::gtk {

// The UI thread is the one that runs the loop, which owns the default main context meanwhile.
inline bool on_ui_thread() { return g_main_context_is_owner(nullptr); }

// Queues `work` on the default main context; safe from any thread.
void post(std::function<void()> work);

inline int logical(double value) { return static_cast<int>(std::lround(value)); }

// The monitor as the host describes it: in physical pixels.
Monitor to_monitor(GdkMonitor* monitor);

class GtkBackend;

class GtkBackendWindow final : public BackendWindow {
 public:
  GtkBackendWindow(GtkBackend& backend, std::string label, GtkWidget* window, GtkWidget* view)
      : backend_(backend), label_(std::move(label)), window_(window), view_(view) {}
  ~GtkBackendWindow() override;

  const std::string& label() const override { return label_; }
  void focus() override;
  void navigate(const std::string& url, NavigationFailed failed) override;
  void evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                     std::function<void()> gone) override;
  WindowSnapshot snapshot() const override;
  std::optional<Monitor> current_monitor() const override;
  void start_dragging() override;
  void toggle_maximize() override {
    if (gtk_window_is_maximized(window()))
      gtk_window_unmaximize(window());
    else
      gtk_window_maximize(window());
  }
  void close() override { gtk_window_close(window()); }

  vorla::Result<PhysicalPosition> outer_position() const override;
  vorla::Result<PhysicalSize> inner_size() const override;
  vorla::Result<void> set_outer_position(PhysicalPosition position) override;
  vorla::Result<void> set_inner_size(PhysicalSize size) override;
  vorla::Result<void> set_maximized(bool on) override {
    on ? gtk_window_maximize(window()) : gtk_window_unmaximize(window());
    return {};
  }
  vorla::Result<void> set_minimized(bool on) override {
    on ? gtk_window_iconify(window()) : gtk_window_deiconify(window());
    return {};
  }
  vorla::Result<void> set_fullscreen(bool on) override {
    on ? gtk_window_fullscreen(window()) : gtk_window_unfullscreen(window());
    return {};
  }
  vorla::Result<void> set_decorated(bool on) override {
    gtk_window_set_decorated(window(), on);
    return {};
  }
  vorla::Result<void> set_visible(bool on) override {
    on ? gtk_widget_show(window_) : gtk_widget_hide(window_);
    return {};
  }

  void connect_signals();
  bool shows(const WebKitWebView* view) const { return view == WEBKIT_WEB_VIEW(view_); }

 private:
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  int scale() const { return gtk_widget_get_scale_factor(window_); }
  void emit(WindowEventKind kind);
  void report_geometry();

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  // Page calls (gtk_page_channel.cpp).
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  void navigation_failed(const std::string& reason);
  void recover_from_crash(WebKitWebProcessTerminationReason reason);

  GtkBackend& backend_;
  std::string label_;
  GtkWidget* window_;
  GtkWidget* view_;
  // What moved/resized last reported; a report waits until the pending events are handled.
  std::optional<PhysicalPosition> reported_position_;
  std::optional<PhysicalSize> reported_size_;
  guint geometry_source_ = 0;
  bool destroyed_ = false;  // GTK is already tearing the widgets down
  // The latest navigate() until its document commits or it fails. WebKit names no navigation:
  // the first load that starts after the request is the request's (an older load's cancellation
  // comes before it), and a failure is its own when it names the address that load went to.
  struct Navigation {
    NavigationFailed failed;
    std::string uri;  // where it went, as WebKit writes it; empty until it has started
  };
  std::optional<Navigation> navigation_;
  CrashLoopGuard crashes_;
  // Cancelled with the window: answers to deliveries then reach nobody.
  glib::ObjectPtr<GCancellable> deliveries_{g_cancellable_new()};
};

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override {
    cut_off_downloads();
    // Windows still open when the backend goes (after quit()) die quietly: nobody listens now.
    auto windows = std::move(windows_);
    windows.clear();
  }

  Result<void> start(BackendSettings settings) override;
  Result<BackendWindow*> create_window(const WindowSpec& spec) override;
  BackendWindow* find_window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<BackendWindow*> windows() override {
    std::vector<BackendWindow*> result;
    for (auto& [label, window] : windows_) result.push_back(window.get());
    return result;
  }
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  void run(std::function<void()> on_started) override;
  void quit() override {
    if (loop_) g_main_loop_quit(loop_.get());
  }
  void post_to_ui(std::function<void()> work) override { post(std::move(work)); }
  bool is_ui_thread() const override { return on_ui_thread(); }

  const BackendSettings& settings() const { return settings_; }
  void window_destroyed(const std::string& label);

 private:
  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  // Downloads (gtk_downloads.cpp).
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer self);
  // Downloads still running when the backend goes are cut off and leave no file; nobody hears.
  void cut_off_downloads();

  BackendSettings settings_;
  glib::ObjectPtr<WebKitWebContext> context_;
  glib::ObjectPtr<GdkPixbuf> icon_;
  glib::MainLoopPtr loop_;  // while run() runs
  std::map<std::string, std::unique_ptr<GtkBackendWindow>, std::less<>> windows_;
  std::vector<glib::ObjectPtr<WebKitDownload>> downloads_;  // admitted, not yet finished
};

}  // namespace vorla::host::gtk
