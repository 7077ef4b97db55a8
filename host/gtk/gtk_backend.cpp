// GTK 3 + WebKitGTK 4.1 backend of the window host. Built as a module that only a first instance
// loads; everything here runs on the UI thread unless it says otherwise.
#include <dlfcn.h>

#include <filesystem>

#include "host/gtk/gtk_backend.h"

namespace vorla::host::gtk {

// The closure moves to the heap because it must outlive this call. The destroy callback frees it
// when the source goes, whether or not it has run.
void post(std::function<void()> work) {
  // Default priority puts the work ahead of ordinary idle callbacks and of the window's
  // low-priority geometry reports. Items posted at this priority run in the order they were
  // queued.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GDK measures monitors in application pixels, so each position and size is multiplied by the
// integer scale. At scale 2, a 1920x1080 monitor at (1920, 0) becomes 3840x2160 at (3840, 0).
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

namespace {

// Where this module lives; the web process extension is installed beside it.
std::filesystem::path module_directory() {
  Dl_info info{};
  // Looking up this function's own address finds the shared object that contains it, not the
  // executable that loaded it.
  if (dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace

// Every failure returns before `context_` is set, so a failed start may be tried again, while a
// second start after a success is refused.
Result<void> GtkBackend::start(BackendSettings settings) {
  if (context_) return std::unexpected("the GTK backend was already started");
  // Unlike gtk_init, the check variant returns false when no display opens instead of ending the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("cannot open the display (is DISPLAY set?)");
  }

  const std::filesystem::path extensions = module_directory() / "webkit-extensions";
  if (!std::filesystem::exists(extensions / "libvorla-webext.so")) {
    return std::unexpected("the page-call extension is missing: " + (extensions / "libvorla-webext.so").string());
  }

  // From here on only `settings_` may be read; the parameter has been moved from.
  settings_ = std::move(settings);
  // The pixbuf reads height rows of width * 4 bytes, so the buffer must match exactly: a 32x32
  // icon needs 4096 bytes. Any other size leaves the windows without an icon. Widening to size_t
  // first keeps the product from overflowing 32 bits.
  if (const auto& icon = settings_.icon;
      icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // g_bytes_new copies the pixels and the pixbuf keeps its own reference to the copy, so the
    // icon does not depend on the settings' buffer.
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
  // A non-empty profile also means that `data_manager` was created above, so it can be used here
  // without a check.
  if (!profile.empty()) {
    // WebKitGTK 4.1 keeps cookies in memory unless told where to store them.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
                                                 (profile / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // WebKit requires the sandbox choice before the context starts its first web process, so it
  // belongs here, ahead of any window.
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), this);
  webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());

  if (!settings_.local_scheme.empty()) {
    webkit_web_context_register_uri_scheme(context_.get(), settings_.local_scheme.c_str(), on_local_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Secure keeps pages from treating this scheme as mixed content; CORS-enabled lets
    // cross-origin requests to it go through the CORS checks.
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
    // A failed split has set `error`; a missing `serve_local` has not, so one is made here. Either
    // way `failure` owns it and frees it.
    glib::ErrorPtr failure{error ? error : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served")};
    webkit_uri_scheme_request_finish_error(request, failure.get());
    return;
  }
  // Only the path is passed on, without query or fragment: a request for /a%20b?x=1 asks for
  // "/a%20b". An empty path becomes "/".
  LocalResponse served = self->settings_.serve_local(path && *path ? path : "/");
  const gsize length = served.body.size();
  // The body is copied because WebKit may read the stream after this function has returned and
  // `served` is gone.
  glib::BytesPtr bytes{g_bytes_new(served.body.data(), length)};
  glib::ObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
  glib::ObjectPtr<WebKitURISchemeResponse> response{webkit_uri_scheme_response_new(stream.get(), gint64(length))};
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Result<BackendWindow*> GtkBackend::create_window(const WindowSpec& spec) {
  if (!context_) return std::unexpected("the GTK backend has not been started");
  // The label is the window's key in `windows_`, so it must be unique among the open windows.
  if (windows_.contains(spec.label)) {
    return std::unexpected("a window with the label `" + spec.label + "` already exists");
  }

  glib::ObjectPtr<WebKitUserContentManager> content{webkit_user_content_manager_new()};
  for (const std::string& source : spec.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The content manager takes its own reference, so the one from webkit_user_script_new is
    // released straight after.
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  glib::ObjectPtr<WebKitSettings> web_settings{webkit_settings_new()};
  if (!spec.user_agent.empty()) {
    webkit_settings_set_user_agent(web_settings.get(), spec.user_agent.c_str());
  }
  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                            content.get(), "settings", web_settings.get(), nullptr));
  // The minimum is requested on the view, and the window cannot shrink below what its child
  // requests. It applies only if both dimensions are positive.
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

  // The window enters `windows_` before its signals are connected and before anything loads,
  // because handlers find it there: a download from an unlisted view would be refused.
  auto owned = std::make_unique<GtkBackendWindow>(*this, spec.label, window, view);
  GtkBackendWindow* result = owned.get();
  windows_.emplace(spec.label, std::move(owned));
  result->connect_signals();
  gtk_widget_show(view);
  // The view is shown even in a hidden window, so that set_visible(true) later needs to show only
  // the top-level window.
  if (!spec.hidden) gtk_widget_show(window);
  // Loading comes last, so the handlers see the first document too. It bypasses navigate(), so no
  // failure callback is waiting for this load.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  // The caller only borrows this pointer; `windows_` owns the window until it is destroyed.
  return result;
}

void GtkBackend::window_destroyed(const std::string& label) {
  // `label` refers to a string inside the window being removed. The extracted node keeps that
  // window alive until this function returns, so the label stays valid for the event below.
  auto node = windows_.extract(label);
  if (node.empty()) return;
  // Taken out of the list before the core hears of it, so it no longer finds the window.
  if (settings_.on_window_event) settings_.on_window_event(WindowEvent{label, WindowEventKind::destroyed});
  // Checked after the event, so a listener that opens another window in response keeps the loop
  // running.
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
  // The pointer position is in application pixels and takes the scale of the monitor beneath it:
  // (100, 50) at scale 2 gives (200, 100). With no monitor there, the scale is 1.
  int k = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * k, y * k};
}

void GtkBackend::run(std::function<void()> on_started) {
  // The loop must exist before the posted work runs, since quit() does nothing while `loop_` is
  // empty.
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  // Posting delays `on_started` until the loop is running and this thread owns the main context,
  // which is what on_ui_thread() tests.
  post([this, on_started = std::move(on_started)] {
    if (on_started) on_started();
    // Nothing opened a window: nothing could ever close the last one.
    if (windows_.empty()) quit();
  });
  g_main_loop_run(loop_.get());
  // Blocks above until quit(); clearing the pointer then makes any later quit() a no-op.
  loop_.reset();
}

}  // namespace vorla::host::gtk

// C linkage and default visibility keep the symbol findable by its plain name in the loaded
// module. The caller takes ownership of the new backend, which still needs start() before it can
// create windows.
extern "C" __attribute__((visibility("default"))) vorla::host::Backend* vorla_create_backend() {
  return new vorla::host::gtk::GtkBackend();
}
