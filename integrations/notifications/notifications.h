// Desktop notifications for pages: the "notification" integration, its commands and the page's
// Notification replacement.
#pragma once

#include <string_view>

#include "base/error.h"
#include "host/app.h"
#include "integrations/notifications/notification_options.h"
#include "platform/notifications.h"

namespace vorla::integrations {

// The calling-thread half of showing a notification: the title fallback and the choice of sound
// and identity. `product_name` may be empty.
platform::DesktopNotification prepare_notification(const NotificationOptions& options, std::string_view product_name,
                                                   std::string_view identifier, std::string_view executable_path);

// Starts showing a notification on a background task and returns at once; the display's outcome
// is not reported. Fails only when the executable's path is unknown.
Result<> show_notification(host::App& app, const NotificationOptions& options);

class Notifications final : public host::Integration {
 public:
  std::string_view name() const override { return "notification"; }
  void register_commands(host::CommandGroup& commands) override;
  std::string page_script() const override;
};

}  // namespace vorla::integrations
