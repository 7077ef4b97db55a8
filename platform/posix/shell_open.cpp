/*
 * Opens targets with the desktop's default handler or a named program, and shows files in the file
 * manager. Revealing first asks the file manager over D-Bus to select the items; if that fails, it
 * opens their parent folders through the same default-handler launch. Success means a launch or
 * request was accepted, not that the opened program went on to work.
 */
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "platform/posix/glib_ptr.h"
#include "platform/shell_open.h"

namespace vorla::platform {

namespace {

glib::CharPtr file_uri(const std::string& path) {
  glib::ObjectPtr<GFile> file{g_file_new_for_path(path.c_str())};
  return glib::CharPtr(g_file_get_uri(file.get()));
}

Result<void> launch_default(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw)) {
    glib::ErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }
  return {};
}

// The file manager's own interface selects the items; not every desktop offers it.
bool show_items_over_dbus(const std::vector<glib::CharPtr>& uris) {
  GError* raw = nullptr;
  glib::ObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
  glib::ErrorPtr error(raw);
  if (!bus) return false;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&builder, "s", uri.get());
  // The call consumes the argument tuple and, through it, the builder. raw is still null here, as
  // GLib requires, because getting the bus succeeded.
  glib::VariantPtr reply{g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw)};
  error.reset(raw);
  return reply != nullptr;
}

}  // namespace

Result<void> open_with_default_handler(std::string_view target, std::optional<std::string_view> program) {
  std::string text(target);
  if (program) {
    std::string name(*program);
    // No shell is involved: the target reaches the program as one argument, spaces and quotes
    // included.
    char* argv[] = {name.data(), text.data(), nullptr};
    GError* raw = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw)) {
      glib::ErrorPtr error(raw);
      return std::unexpected(std::string(error->message));
    }
    return {};
  }
  // A plain path stands for the file or folder it names, as the Windows shell reads it.
  if (!g_uri_peek_scheme(text.c_str())) return launch_default(file_uri(text).get());
  return launch_default(text.c_str());
}

Result<void> reveal_items_in_dir(std::span<const std::string> paths) {
  std::vector<glib::CharPtr> uris;
  // A set, so that /d/a and /d/b open /d only once in the fallback.
  std::set<std::string> folders;
  for (const auto& path : paths) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    // exists leaves error clear for a path that is merely missing, so that case gets its own code.
    // One bad path ends the call before anything is shown.
    if (!error && !std::filesystem::exists(absolute, error) && !error)
      error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error) return std::unexpected(path + ": " + error.message());
    uris.push_back(file_uri(absolute.string()));
    folders.insert(absolute.parent_path().string());
  }
  // An empty list is a success and never touches the bus.
  if (uris.empty() || show_items_over_dbus(uris)) return {};
  for (const auto& folder : folders) {
    if (auto opened = launch_default(file_uri(folder).get()); !opened) return opened;
  }
  return {};
}

}  // namespace vorla::platform
