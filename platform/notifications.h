// Shows one desktop notification through the system's notification service.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorla::platform {

struct DesktopNotification {
  std::string app_id;    // Windows: the application user model id the toast is filed under
  std::string app_name;  // freedesktop: the sending application's display name
  std::string title;
  std::string body;  // plain text; shown literally
  // Windows shows this toast document as it stands; the freedesktop service shows the fields
  // above and below instead.
  std::string toast_xml;
  std::optional<std::string> sound_name;  // freedesktop sound theme name; none: the default sound
  bool silent = false;
};

// Blocks until the system has taken the notification (or refused it); call it off the UI thread.
Result<void> show_notification(const DesktopNotification& notification);

// The major version the toast templates depend on (Windows: the NT major version; 0 elsewhere).
unsigned toast_system_major();

// Full path of the running executable, UTF-8.
Result<std::string> executable_path();

}  // namespace vorla::platform
