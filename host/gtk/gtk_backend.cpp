// GTK 3 + WebKitGTK 4.1 backend of the window host. Built as a module that only a first instance
// loads; everything here runs on the UI thread unless it says otherwise.
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "host/admitted_download.h"
#include "host/backend.h"
#include "host/crash_loop.h"
#include "host/gtk/page_channel.h"
#include "platform/posix/glib_ptr.h"

namespace vorla::host::gtk {
namespace {

// The UI thread is the one that runs the loop, which owns the default main context meanwhile.
bool on_ui_thread() { return g_main_context_is_owner(nullptr); }

// Queues `work` on the default main context; safe from any thread.
void post(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the core admitted the download as, owned by the download.
constexpr char ADMITTED_DOWNLOAD[] = "vorla-admitted-download";

AdmittedDownload* admitted(WebKitDownload* download) {
  return static_cast<AdmittedDownload*>(g_object_get_data(G_OBJECT(download), ADMITTED_DOWNLOAD));
}

void settle(WebKitDownload* download, vorla::Result<> outcome) {
  if (auto* admitted_download = admitted(download)) {
    if (auto report = admitted_download->settle(std::move(outcome))) report();
  }
}

// Where this module lives; the web process extension is installed beside it.
std::filesystem::path module_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

int logical(double value) { return static_cast<int>(std::lround(value)); }

Monitor to_monitor(GdkMonitor* monitor) {
  Monitor result;
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (const char* model = gdk_monitor_get_model(monitor)) result.name = model;
  GdkRectangle geometry;
  GdkRectangle work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  result.position = {geometry.x * scale, geometry.y * scale};
  result.size = {uint32_t(geometry.width * scale), uint32_t(geometry.height * scale)};
  result.work_area_position = {work_area.x * scale, work_area.y * scale};
  result.work_area_size = {uint32_t(work_area.width * scale), uint32_t(work_area.height * scale)};
  result.scale_factor = scale;
  return result;
}

// The answer to one page call. A reply that the core drops without calling still releases the
// call in the web process (without settling it there), so nothing waits there for ever.
// The reply's parameters, REPLY_SIGNATURE, made from their serialized form rather than through a
// format string (which costs more than the rest of the reply together): the outcome byte, then
// the text with its NUL. The text is the last and only variable-sized member, so there is no
// offset table. Not trusted: the web process reads a text that is not valid UTF-8 as empty.
GVariant* reply_parameters(unsigned char outcome, const std::string& json) {
  const std::size_t size = json.size() + 2;
  auto* data = static_cast<char*>(g_malloc(size));
  data[0] = static_cast<char>(outcome);
  std::memcpy(data + 1, json.data(), json.size());
  data[size - 1] = '\0';
  return g_variant_new_from_data(G_VARIANT_TYPE(REPLY_SIGNATURE), data, size, FALSE, g_free, data);
}

class ReplyChannel {
 public:
  explicit ReplyChannel(WebKitUserMessage* message) : message_(glib::ref(message)) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() {
    if (message_) send(std::move(message_), REPLY_DROP, {});
  }

  void answer(bool ok, std::string json) {
    if (message_) send(std::move(message_), ok ? REPLY_RESOLVE : REPLY_REJECT, std::move(json));
  }

 private:
  // WebKit objects are touched on the UI thread only.
  static void send(std::shared_ptr<WebKitUserMessage> message, unsigned char outcome, std::string json) {
    auto deliver = [message = std::move(message), outcome, json = std::move(json)] {
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new(REPLY_MESSAGE, reply_parameters(outcome, json)));
    };
    if (on_ui_thread())
      deliver();
    else
      post(std::move(deliver));
  }

  glib::ObjectPtr<WebKitUserMessage> message_;  // emptied once answered
};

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
  vorla::Result<bool> is_maximized() const override { return bool(gtk_window_is_maximized(window())); }
  vorla::Result<bool> is_minimized() const override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
  vorla::Result<bool> is_fullscreen() const override { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }
  vorla::Result<bool> is_decorated() const override { return bool(gtk_window_get_decorated(window())); }
  vorla::Result<bool> is_visible() const override { return bool(gtk_widget_get_visible(window_)); }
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
  bool has_state(GdkWindowState state) const {
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    return gdk_window && (gdk_window_get_state(gdk_window) & state);
  }
  void emit(WindowEventKind kind);
  void report_geometry();

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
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
    // Downloads still running when the backend goes are cut off and leave no file; nobody hears.
    for (auto& download : std::exchange(downloads_, {})) {
      g_signal_handlers_disconnect_by_data(download.get(), this);
      webkit_download_cancel(download.get());
      if (auto* admitted_download = admitted(download.get())) admitted_download->cut_off();
    }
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
    if (loop_) g_main_loop_quit(loop_);
  }
  void post_to_ui(std::function<void()> work) override { post(std::move(work)); }
  bool is_ui_thread() const override { return on_ui_thread(); }

  const BackendSettings& settings() const { return settings_; }
  void window_destroyed(const std::string& label);

 private:
  static void on_local_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer self);

  BackendSettings settings_;
  glib::ObjectPtr<WebKitWebContext> context_;
  glib::ObjectPtr<GdkPixbuf> icon_;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkBackendWindow>, std::less<>> windows_;
  std::vector<glib::ObjectPtr<WebKitDownload>> downloads_;  // admitted, not yet finished
};

// ---- window ----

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

gboolean GtkBackendWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(webkit_user_message_get_name(message), INVOKE_MESSAGE) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(INVOKE_SIGNATURE))) {
    return FALSE;
  }
  const char* url = nullptr;
  const char* origin = nullptr;
  guint64 document = 0;
  gboolean main_frame = FALSE;
  const char* key = nullptr;
  const char* body = nullptr;
  g_variant_get(params, "(&s&stb&s&s)", &url, &origin, &document, &main_frame, &key, &body);

  auto channel = std::make_shared<ReplyChannel>(message);
  PageReply reply = [channel](bool ok, std::string json) { channel->answer(ok, std::move(json)); };
  auto& on_page_call = self->backend_.settings().on_page_call;
  if (!on_page_call) return TRUE;  // the channel releases the call
  on_page_call(
      PageMessage{CallerDocument{self->label_, self->label_, url, origin, bool(main_frame), document}, key, body},
      std::move(reply));
  return TRUE;
}

void GtkBackendWindow::deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                                     std::function<void()> gone) {
  if (document == 0) return;  // a caller the extension did not name cannot be reached
  WebKitUserMessage* event = webkit_user_message_new(
      EVENT_MESSAGE, g_variant_new(EVENT_SIGNATURE, guint64(document), guint64(handler), message.c_str()));
  webkit_web_view_send_message_to_page(
      WEBKIT_WEB_VIEW(view_), event, deliveries_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> gone{static_cast<std::function<void()>*>(data)};
        GError* error = nullptr;
        glib::ObjectPtr<WebKitUserMessage> reply{
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error)};
        if (error) {
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (cancelled) return;  // the window is gone, and its listeners with it
        }
        GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
        gboolean delivered = FALSE;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(EVENT_REPLY_SIGNATURE))) {
          g_variant_get(params, EVENT_REPLY_SIGNATURE, &delivered);
        }
        if (!delivered && *gone) (*gone)();
      },
      new std::function<void()>(std::move(gone)));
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

// ---- backend ----

Result<void> GtkBackend::start(BackendSettings settings) {
  if (context_) return std::unexpected("the GTK backend was already started");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open the display (is DISPLAY set?)");
  }

  const std::filesystem::path extensions = module_directory() / "webkit-extensions";
  if (!std::filesystem::exists(extensions / "libvorla-webext.so")) {
    return std::unexpected("the page-call extension is missing: " + (extensions / "libvorla-webext.so").string());
  }

  settings_ = std::move(settings);
  if (const auto& icon = settings_.icon;
      icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    glib::BytesPtr pixels{g_bytes_new(icon.rgba.data(), icon.rgba.size())};
    icon_.reset(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                          int(icon.width * 4)));
  }
  glib::ObjectPtr<WebKitWebsiteDataManager> data_manager;
  std::filesystem::path profile;
  if (!settings_.identifier.empty()) {
    // One profile for every window, kept across restarts.
    profile = std::filesystem::path(g_get_user_data_dir()) / settings_.identifier;
    data_manager.reset(webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                                       (profile / "cache").c_str(), nullptr));
  }
  context_.reset(data_manager ? webkit_web_context_new_with_website_data_manager(data_manager.get())
                              : webkit_web_context_new());
  if (!profile.empty()) {
    // WebKitGTK 4.1 keeps cookies in memory unless told where to store them.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                                 (profile / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
  webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());

  if (!settings_.local_scheme.empty()) {
    webkit_web_context_register_uri_scheme(context_.get(), settings_.local_scheme.c_str(), on_local_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, settings_.local_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.local_scheme.c_str());
  }
  return {};
}

void GtkBackend::on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  g_autofree char* path = nullptr;
  GError* error = nullptr;
  // G_URI_FLAGS_ENCODED keeps the path percent-encoded, as serve_local expects it.
  if (!g_uri_split(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr,
                   &path, nullptr, nullptr, &error) ||
      !self->settings_.serve_local) {
    glib::ErrorPtr failure{error ? error : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served")};
    webkit_uri_scheme_request_finish_error(request, failure.get());
    return;
  }
  LocalResponse served = self->settings_.serve_local(path && *path ? path : "/");
  const gsize length = served.body.size();
  glib::BytesPtr bytes{g_bytes_new(served.body.data(), length)};
  glib::ObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
  glib::ObjectPtr<WebKitURISchemeResponse> response{webkit_uri_scheme_response_new(stream.get(), gint64(length))};
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

// Nothing is written before the core has chosen the file; a download it refuses is cancelled.
gboolean GtkBackend::on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto window = std::ranges::find_if(self->windows_, [view](const auto& entry) { return entry.second->shows(view); });
  std::optional<DownloadTarget> target;
  if (window != self->windows_.end() && self->settings_.on_download) {
    const char* document = webkit_web_view_get_uri(view);
    target = self->settings_.on_download(
        DownloadRequest{window->first, webkit_uri_request_get_uri(webkit_download_get_request(download)),
                        document ? document : "", suggested_name ? suggested_name : ""});
  }
  if (!target) {
    webkit_download_cancel(download);
    return TRUE;
  }
  auto* admitted_download = new AdmittedDownload(std::move(*target));
  g_object_set_data_full(G_OBJECT(download), ADMITTED_DOWNLOAD, admitted_download,
                         [](gpointer data) { delete static_cast<AdmittedDownload*>(data); });
  glib::CharPtr uri{g_filename_to_uri(admitted_download->file().c_str(), nullptr, nullptr)};
  if (!uri) {
    webkit_download_cancel(download);
    settle(download, std::unexpected("the download's file has no URI"));
    return TRUE;
  }
  // The core created the file, so that no other download takes its name meanwhile.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  // "failed" comes before "finished"; whichever comes first reports, once. Its handler goes with
  // the backend's, so that a download the backend cuts off is not reported.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, gpointer) {
                     settle(download, std::unexpected(error ? error->message : "the download failed"));
                   }),
                   self);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer self) {
                     settle(download, {});
                     std::erase_if(static_cast<GtkBackend*>(self)->downloads_,
                                   [download](const auto& running) { return running.get() == download; });
                   }),
                   self);
  self->downloads_.emplace_back(glib::ref(download));
  return TRUE;
}

Result<BackendWindow*> GtkBackend::create_window(const WindowSpec& spec) {
  if (!context_) return std::unexpected("the GTK backend has not been started");
  if (windows_.contains(spec.label)) {
    return std::unexpected("a window with the label `" + spec.label + "` already exists");
  }

  glib::ObjectPtr<WebKitUserContentManager> content{webkit_user_content_manager_new()};
  for (const std::string& source : spec.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  glib::ObjectPtr<WebKitSettings> web_settings{webkit_settings_new()};
  if (!spec.user_agent.empty()) {
    webkit_settings_set_user_agent(web_settings.get(), spec.user_agent.c_str());
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content.get(), "settings", web_settings.get(), nullptr));
  if (spec.min_inner_size.width > 0 && spec.min_inner_size.height > 0) {
    gtk_widget_set_size_request(view, logical(spec.min_inner_size.width), logical(spec.min_inner_size.height));
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_.get());
  // The role names the window across restarts, for session managers (and the tests).
  gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
  if (spec.inner_size.width > 0 && spec.inner_size.height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(window), logical(spec.inner_size.width), logical(spec.inner_size.height));
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  auto owned = std::make_unique<GtkBackendWindow>(*this, spec.label, window, view);
  GtkBackendWindow* result = owned.get();
  windows_.emplace(spec.label, std::move(owned));
  result->connect_signals();
  gtk_widget_show(view);
  if (!spec.hidden) gtk_widget_show(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  return result;
}

void GtkBackend::window_destroyed(const std::string& label) {
  auto node = windows_.extract(label);
  if (node.empty()) return;
  // Taken out of the list before the core hears of it, so it no longer finds the window.
  if (settings_.on_window_event) settings_.on_window_event(WindowEvent{label, WindowEventKind::destroyed});
  if (windows_.empty()) quit();
}

std::vector<Monitor> GtkBackend::monitors() const {
  std::vector<Monitor> result;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return result;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    result.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  }
  return result;
}

std::optional<Monitor> GtkBackend::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // X servers without RandR primary output (Xvfb among them) name none: take the first.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return to_monitor(monitor);
}

std::optional<PhysicalPosition> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  int k = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * k, y * k};
}

void GtkBackend::run(std::function<void()> on_started) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  loop_ = loop;
  post([this, on_started = std::move(on_started)] {
    if (on_started) on_started();
    // Nothing opened a window: nothing could ever close the last one.
    if (windows_.empty()) quit();
  });
  g_main_loop_run(loop);
  loop_ = nullptr;
  g_main_loop_unref(loop);
}

}  // namespace
}  // namespace vorla::host::gtk

extern "C" __attribute__((visibility("default"))) vorla::host::Backend* vorla_create_backend() {
  return new vorla::host::gtk::GtkBackend();
}
