/*
 * Carries a notification from a page's command to the desktop in two halves. The notify command
 * reads and checks the options, and a failure there or in finding the executable rejects the call.
 * show_notification then prepares identity, texts and sound on the calling thread and leaves the
 * toast document and the platform call to a background task, so a resolved call means the task was
 * spawned, not that anything appeared.
 */
#include "integrations/notifications/notifications.h"

#include <utility>

#include "integrations/notifications/toast.h"
#include "notification_script.h"

namespace vorla::integrations {

// Only an absent title falls back to the product name; an empty string stays empty. The default
// sound and silence both come without a sound name, so the silent flag tells them apart.
platform::DesktopNotification prepare_notification(const NotificationOptions& options, std::string_view product_name,
                                                   std::string_view identifier, std::string_view executable_path) {
  auto sound = toast_sound(options.sound);
  return platform::DesktopNotification{
      .app_id = toast_app_id(executable_path, identifier),
      .app_name = std::string(product_name),
      .title = options.title.value_or(std::string(product_name)),
      .body = options.body.value_or(""),
      .toast_xml = {},
      .sound_name = freedesktop_sound_name(sound),
      .silent = sound.kind == ToastSound::Kind::silent,
  };
}

Result<> show_notification(host::App& app, const NotificationOptions& options) {
  auto executable = platform::executable_path();
  if (!executable) return std::unexpected(Error{executable.error()});
  const auto& config = app.config();
  auto notification = prepare_notification(options, config.product_name, config.identifier, *executable);
  // The task owns its copies because options may be gone by the time it runs; mutable lets it fill
  // in toast_xml.
  app.tasks().spawn([notification = std::move(notification), sound = toast_sound(options.sound)]() mutable {
    notification.toast_xml =
        toast_document(notification.title, notification.body, sound, platform::toast_system_major());
    // Refusals (notifications switched off, an unregistered identity) are not reported to anyone.
    (void)platform::show_notification(notification);
  });
  return {};
}

void Notifications::register_commands(host::CommandGroup& commands) {
  commands.add("notify", [](host::Call call) {
    auto value = call.arg<host::Json>("options");
    if (!value) return call.reject(value.error());
    auto options = parse_notification_options(*value);
    if (!options) return call.reject(call.invalid_args("options", options.error().message));
    auto shown = show_notification(call.app(), *options);
    if (!shown) return call.reject(shown.error());
    call.resolve(nullptr);
  });
  // Nothing here can withhold notifications from a page, so permission is always granted.
  commands.add_sync("request_permission", [](const host::Call&) -> Result<host::Json> { return "granted"; });
  commands.add_sync("is_permission_granted", [](const host::Call&) -> Result<host::Json> { return true; });
}

std::string Notifications::page_script() const { return std::string(NOTIFICATION_SCRIPT); }

}  // namespace vorla::integrations
