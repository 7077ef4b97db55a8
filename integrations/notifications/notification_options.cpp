/*
 * Checks a notification's options object against a table of known members and keeps the texts the
 * shell uses. parse_notification_options walks the table, not the object, so the first error
 * follows table order whatever order the page wrote, and unknown names are never looked at. check
 * tests one value against its shape and passes a failure back as text. Only after the whole table
 * has passed are title, body and sound copied out, which string_member relies on.
 */
#include "integrations/notifications/notification_options.h"

#include "base/json_mismatch.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vorla::integrations {
namespace {

using Json = nlohmann::json;

enum class Shape { string, boolean, int32, object, string_list, attachment_list };

struct Member {
  std::string_view name;
  Shape shape;
};

// A new member needs only a row here to be checked; passing it on also takes a field in
// NotificationOptions.
constexpr std::array MEMBERS{
    Member{"id", Shape::int32},           Member{"channelId", Shape::string},
    Member{"title", Shape::string},       Member{"body", Shape::string},
    Member{"schedule", Shape::object},    Member{"largeBody", Shape::string},
    Member{"summary", Shape::string},     Member{"actionTypeId", Shape::string},
    Member{"group", Shape::string},       Member{"groupSummary", Shape::boolean},
    Member{"sound", Shape::string},       Member{"inboxLines", Shape::string_list},
    Member{"icon", Shape::string},        Member{"largeIcon", Shape::string},
    Member{"iconColor", Shape::string},   Member{"attachments", Shape::attachment_list},
    Member{"extra", Shape::object},       Member{"ongoing", Shape::boolean},
    Member{"autoCancel", Shape::boolean}, Member{"silent", Shape::boolean},
};

std::unexpected<std::string> mismatch(const Json& value, std::string_view expected) {
  return std::unexpected(json::type_mismatch(value, expected));
}

Result<void> check_string(const Json& value) {
  if (!value.is_string()) return mismatch(value, "a string");
  return {};
}

Result<void> check(const Json& value, Shape shape) {
  switch (shape) {
    case Shape::string:
      return check_string(value);
    case Shape::boolean:
      if (!value.is_boolean()) return mismatch(value, "a boolean");
      return {};
    case Shape::int32:
      if (!value.is_number_integer()) return mismatch(value, "an integer");
      // The JSON parser stores non-negative integers unsigned and negative ones signed, so each
      // branch needs one bound: 2147483648 is refused, -2147483648 passes. A value like 1.0 has
      // already failed as a float.
      if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())
                                     : value.get<int64_t>() < std::numeric_limits<int32_t>::min()) {
        return std::unexpected("invalid value: integer `" + value.dump() + "`, expected i32");
      }
      return {};
    case Shape::object:
      if (!value.is_object()) return mismatch(value, "a map");
      return {};
    case Shape::string_list:
      if (!value.is_array()) return mismatch(value, "a sequence");
      for (const auto& item : value) {
        // Inside a list null is not an absent value: a null item fails like any other non-string.
        if (auto ok = check_string(item); !ok) return ok;
      }
      return {};
    case Shape::attachment_list:
      if (!value.is_array()) return mismatch(value, "a sequence");
      for (const auto& item : value) {
        if (!item.is_object()) return mismatch(item, "an attachment");
        // Both keys are required, id first, so an attachment lacking both is reported as missing
        // id; its other keys are not examined.
        for (std::string_view key : {"id", "url"}) {
          auto it = item.find(key);
          if (it == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
          if (auto ok = check_string(*it); !ok) return ok;
        }
      }
      return {};
  }
  return {};
}

// Must run after check has passed the member: get would throw on a value that is not a string.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<NotificationOptions> parse_notification_options(const Json& value) {
  if (!value.is_object()) return mismatch(value, "struct NotificationOptions");
  for (const auto& member : MEMBERS) {
    auto it = value.find(member.name);
    // An explicit null counts as an absent member, as for any optional value.
    if (it == value.end() || it->is_null()) continue;
    if (auto ok = check(*it, member.shape); !ok) return std::unexpected(ok.error());
  }
  return NotificationOptions{
      .title = string_member(value, "title"),
      .body = string_member(value, "body"),
      .sound = string_member(value, "sound"),
  };
}

}  // namespace vorla::integrations
