// org.freedesktop.Notifications over the session bus.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/notifications.h"
#include "platform/posix/glib_ptr.h"

namespace vorla::platform {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
// A notification service that does not answer must not hold a worker for long.
constexpr int CALL_TIMEOUT_MS = 10'000;

// Takes ownership of raw, so callers must not free it afterwards; a null raw gets the fallback
// text.
std::unexpected<Error> take_error(GError* raw) {
  glib::ErrorPtr error(raw);
  return std::unexpected(Error(error ? error->message : "unknown D-Bus error"));
}

// Blocks the calling thread until a reply, a failure or the timeout. A floating args is consumed
// by the GLib call, so callers never release it. A reply of a type other than reply_type comes
// back as an error, which lets callers read its children unchecked.
Result<glib::VariantPtr> call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  glib::VariantPtr reply{g_dbus_connection_call_sync(bus, SERVICE, PATH, SERVICE, method, args,
                                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                     CALL_TIMEOUT_MS, nullptr, &error)};
  if (!reply) return take_error(error);
  return reply;
}

// Services with the "body-markup" capability read the body as markup; others show it as is.
bool reads_body_as_markup(GDBusConnection* bus) {
  auto reply = call(bus, "GetCapabilities", nullptr, "(as)");
  // A failed query counts as no markup support, and the notification is still attempted. With 10 s
  // allowed for each call, the two together can take about 20 s.
  if (!reply) return false;
  glib::VariantPtr list{g_variant_get_child_value(reply->get(), 0)};
  gsize count = 0;
  // Only the array is allocated here; its strings belong to list, which must therefore outlive
  // names.
  std::unique_ptr<const gchar*, glib::Free> names{g_variant_get_strv(list.get(), &count)};
  return std::any_of(names.get(), names.get() + count,
                     [](const gchar* name) { return std::string_view(name) == "body-markup"; });
}

}  // namespace

Result<void> show_notification(const DesktopNotification& notification) {
  GError* error = nullptr;
  glib::ObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)};
  if (!bus) return take_error(error);

  std::string body = notification.body;
  if (reads_body_as_markup(bus.get())) {
    // Keeps literal text literal: R&D is sent as R&amp;D.
    glib::CharPtr escaped{g_markup_escape_text(body.data(), static_cast<gssize>(body.size()))};
    body = escaped.get();
  }

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // silent wins over sound_name; with neither set, the dictionary stays empty.
  if (notification.silent) {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  } else if (notification.sound_name) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(notification.sound_name->c_str()));
  }
  const gchar* const no_actions[] = {nullptr};
  // Ends and consumes the hints builder, so it needs no clearing. The 0 replaces no earlier
  // notification, and -1 leaves the expiry to the service.
  GVariant* args = g_variant_new("(susss^asa{sv}i)", notification.app_name.c_str(), 0u, "", notification.title.c_str(),
                                 body.c_str(), no_actions, &hints, -1);
  auto reply = call(bus.get(), "Notify", args, "(u)");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

unsigned toast_system_major() { return 0; }

Result<std::string> executable_path() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    // readlink neither terminates the text nor reports truncation, so a full buffer counts as cut
    // off: 255 bytes fit the first round, 256 lead to another with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vorla::platform
