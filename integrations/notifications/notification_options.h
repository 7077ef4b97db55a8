// The options object of one notification, as pages send it.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorla::integrations {

// Every member is optional and members with other names are ignored. Only the three below change
// what is shown here; the others are checked for their JSON type and then dropped.
struct NotificationOptions {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> sound;
};

// Reads `value` as NotificationOptions. The error is the JSON reader's description of the first
// member of the wrong shape, worded like the host's argument errors.
Result<NotificationOptions> parse_notification_options(const nlohmann::json& value);

}  // namespace vorla::integrations
