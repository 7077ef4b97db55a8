// The GTK backend's window: a top-level window with one web view, its geometry and state, its
// navigation and the recovery of its web process.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>

#include "host/gtk/gtk_backend.h"

namespace vorla::host::gtk {

GtkBackendWindow::~GtkBackendWindow() {
  if (geometry_source_) g_source_remove(geometry_source_);
  g_cancellable_cancel(deliveries_.get());
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  if (!destroyed_) gtk_widget_destroy(window_);
}

void GtkBackendWindow::connect_signals() {
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

void GtkBackendWindow::emit(WindowEventKind kind) {
  if (auto& on_event = backend_.settings().on_window_event) on_event(WindowEvent{label_, kind});
}

gboolean GtkBackendWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  // A window manager sends the new geometry and the new state (maximised, for one) as separate
  // events; reporting after the pending events are handled lets listeners see both together.
  if (!self->geometry_source_) {
    self->geometry_source_ = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* window = static_cast<GtkBackendWindow*>(data);
          window->geometry_source_ = 0;
          window->report_geometry();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }
  return FALSE;
}

void GtkBackendWindow::report_geometry() {
  auto position = outer_position();
  auto size = inner_size();
  if (!position || !size) return;
  const bool moved =
      !reported_position_ || reported_position_->x != position->x || reported_position_->y != position->y;
  const bool resized =
      !reported_size_ || reported_size_->width != size->width || reported_size_->height != size->height;
  reported_position_ = *position;
  reported_size_ = *size;
  auto& on_event = backend_.settings().on_window_event;
  if (!on_event) return;
  if (moved) on_event(WindowEvent{label_, WindowEventKind::moved, *position, {}});
  if (resized) on_event(WindowEvent{label_, WindowEventKind::resized, {}, *size});
}

// Frame included: with the default (north-west) gravity, the window manager puts the frame's
// corner at the position the window asks for. On X11 the frame is read from the window manager's
// own frame window: the window's position minus _NET_FRAME_EXTENTS mixes values from before and
// after a change of decorations (maximising drops the border) and reports places the frame never had.
vorla::Result<PhysicalPosition> GtkBackendWindow::outer_position() const {
  const int k = scale();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window) && gtk_widget_get_mapped(window_)) {
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    // The frame is the window's ancestor that is a child of the root window (the window itself
    // without a reparenting window manager).
    ::Window current = GDK_WINDOW_XID(gdk_window);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    bool walked = true;
    while ((walked = XQueryTree(xdisplay, current, &root, &parent, &children, &count))) {
      if (children) XFree(children);
      if (parent == root || parent == 0) break;
      current = parent;
    }
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    bool read = walked && XGetGeometry(xdisplay, current, &root, &x, &y, &width, &height, &border, &depth);
    if (gdk_x11_display_error_trap_pop(display) == 0 && read) return PhysicalPosition{x * k, y * k};
  }
  int x = 0;
  int y = 0;
  gtk_window_get_position(window(), &x, &y);
  return PhysicalPosition{x * k, y * k};
}

// The web view fills the window (no client-side decorations), so the window's own size is the
// inner size; for a window not yet shown it is the size it will ask for.
vorla::Result<PhysicalSize> GtkBackendWindow::inner_size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window(), &width, &height);
  const int k = scale();
  return PhysicalSize{uint32_t(std::max(width, 0) * k), uint32_t(std::max(height, 0) * k)};
}

vorla::Result<void> GtkBackendWindow::set_outer_position(PhysicalPosition position) {
  const double k = scale();
  gtk_window_move(window(), logical(position.x / k), logical(position.y / k));
  return {};
}

vorla::Result<void> GtkBackendWindow::set_inner_size(PhysicalSize size) {
  const double k = scale();
  gtk_window_resize(window(), std::max(1, logical(size.width / k)), std::max(1, logical(size.height / k)));
  return {};
}

void GtkBackendWindow::navigate(const std::string& url, NavigationFailed failed) {
  // A navigation that this one replaces reports nothing: its caller has moved on.
  navigation_ = Navigation{std::move(failed), {}};
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
}

void GtkBackendWindow::navigation_failed(const std::string& reason) {
  if (!navigation_) return;
  auto failed = std::move(navigation_->failed);
  navigation_.reset();
  if (failed) failed(vorla::Error{reason});
}

// The web process reports the commit before the new document can send anything.
void GtkBackendWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  if (auto& navigation = self->navigation_) {
    const char* uri = webkit_web_view_get_uri(view);
    if (load == WEBKIT_LOAD_STARTED && navigation->uri.empty()) {
      navigation->uri = uri ? uri : "";
    } else if (load == WEBKIT_LOAD_REDIRECTED && !navigation->uri.empty()) {
      navigation->uri = uri ? uri : "";
    } else if (load == WEBKIT_LOAD_COMMITTED && !navigation->uri.empty()) {
      navigation.reset();
    }
  }
  if (load == WEBKIT_LOAD_COMMITTED) self->emit(WindowEventKind::document_replaced);
}

gboolean GtkBackendWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                          gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  const auto& navigation = self->navigation_;
  if (navigation && !navigation->uri.empty() && failing_uri && navigation->uri == failing_uri) {
    self->navigation_failed(error && error->message ? error->message : "the page could not be loaded");
  }
  return FALSE;  // WebKit's error page
}

void GtkBackendWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  // Only the program itself ends a web process on purpose.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) self->recover_from_crash(reason);
  // Last: whoever hears of it may navigate the window from here.
  self->navigation_failed("the web process ended");
}

// Reloading brings the window back; a document that keeps crashing the engine gets the fallback
// page instead, and that page crashing too is left alone.
void GtkBackendWindow::recover_from_crash(WebKitWebProcessTerminationReason reason) {
  auto* view = WEBKIT_WEB_VIEW(view_);
  const auto& settings = backend_.settings();
  const char* uri = webkit_web_view_get_uri(view);
  const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const auto recovery = decide_crash_recovery(crashes_, settings, label_, uri ? uri : "", what);
  if (recovery == CrashRecovery::reload) webkit_web_view_reload(view);
  if (recovery == CrashRecovery::fallback) webkit_web_view_load_uri(view, settings.fallback_url.c_str());
}

gboolean GtkBackendWindow::on_focus(GtkWidget*, GdkEventFocus*, gpointer self) {
  static_cast<GtkBackendWindow*>(self)->emit(WindowEventKind::focus_changed);
  return FALSE;
}

gboolean GtkBackendWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkBackendWindow*>(self)->emit(WindowEventKind::close_requested);
  return FALSE;  // let GTK destroy the window
}

void GtkBackendWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkBackendWindow*>(self);
  window->destroyed_ = true;
  window->backend_.window_destroyed(window->label_);
}

void GtkBackendWindow::focus() {
  guint32 timestamp = gtk_get_current_event_time();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  // Window managers ignore activation requests without a real timestamp (focus stealing
  // prevention); page calls arrive without a GDK event, so ask the X server for its time.
  if (timestamp == GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    timestamp = gdk_x11_get_server_time(gdk_window);
  }
  gtk_window_present_with_time(window(), timestamp);
}

WindowSnapshot GtkBackendWindow::snapshot() const {
  WindowSnapshot s;
  const int k = scale();
  s.title = gtk_window_get_title(window()) ? gtk_window_get_title(window()) : "";
  s.scale_factor = k;

  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    s.outer_position = {frame.x * k, frame.y * k};
    s.outer_size = {uint32_t(frame.width * k), uint32_t(frame.height * k)};
    int origin_x = 0;
    int origin_y = 0;
    int view_x = 0;
    int view_y = 0;
    gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
    gtk_widget_translate_coordinates(view_, window_, 0, 0, &view_x, &view_y);
    s.inner_position = {(origin_x + view_x) * k, (origin_y + view_y) * k};

    GdkWindowState state = gdk_window_get_state(gdk_window);
    s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    s.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
  }
  s.inner_size = {uint32_t(gtk_widget_get_allocated_width(view_) * k),
                  uint32_t(gtk_widget_get_allocated_height(view_) * k)};

  s.focused = gtk_window_is_active(window());
  s.maximized = gtk_window_is_maximized(window());
  s.decorated = gtk_window_get_decorated(window());
  s.resizable = gtk_window_get_resizable(window());
  s.visible = gtk_widget_get_visible(window_);
  s.maximizable = s.resizable;
  s.minimizable = gtk_window_get_type_hint(window()) == GDK_WINDOW_TYPE_HINT_NORMAL;
  s.closable = gtk_window_get_deletable(window());
  s.enabled = gtk_widget_get_sensitive(window_);

  gboolean prefer_dark = FALSE;
  g_autofree char* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  s.theme = prefer_dark || name.ends_with("dark") ? "dark" : "light";
  return s;
}

std::optional<Monitor> GtkBackendWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (!monitor) return std::nullopt;
  return to_monitor(monitor);
}

void GtkBackendWindow::start_dragging() {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!pointer || !gdk_window) return;
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_window, nullptr, &mask);
  int button = mask & GDK_BUTTON1_MASK ? 1 : mask & GDK_BUTTON2_MASK ? 2 : mask & GDK_BUTTON3_MASK ? 3 : 0;
  // Without a pressed button the move would stick to the pointer until the next click.
  if (button == 0) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  guint32 timestamp = gtk_get_current_event_time();
  if (timestamp == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdk_window)) {
    timestamp = gdk_x11_get_server_time(gdk_window);
  }
  gtk_window_begin_move_drag(window(), button, x, y, timestamp);
}

}  // namespace vorla::host::gtk
