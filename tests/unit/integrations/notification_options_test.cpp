/*
 * Checks how the options object of a notification is turned from JSON into a typed value or an
 * error message. Title, body and sound are what the tests read back; the other known members are
 * checked for shape, and unknown ones are let through. The tests share no state: each parses
 * literal JSON text and looks at the result alone.
 */
#include <gtest/gtest.h>

#include "integrations/notifications/notification_options.h"

namespace vorla::integrations {
namespace {

using Json = nlohmann::json;

// The id is the lowest value an i32 can hold, so the lower limit itself has to be accepted. The
// unknown member holds a nested array to show that its shape does not matter.
TEST(NotificationOptionsTest, ReadsTitleBodyAndSoundAndAcceptsEveryOtherMember) {
  auto options = parse_notification_options(Json::parse(R"({
    "id": -2147483648, "channelId": "c", "title": "Hello", "body": "World", "schedule": {"at": "soon"},
    "largeBody": "l", "summary": "s", "actionTypeId": "a", "group": "g", "groupSummary": true,
    "sound": "Mail", "inboxLines": ["one", "two"], "icon": "icon.png", "largeIcon": "x", "iconColor": "#fff",
    "attachments": [{"id": "1", "url": "https://example.com/a.png", "options": {}}], "extra": {"k": 1},
    "ongoing": false, "autoCancel": true, "silent": true, "unknownMember": [1, {"x": null}]
  })"));
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->title, "Hello");
  EXPECT_EQ(options->body, "World");
  EXPECT_EQ(options->sound, "Mail");
}

TEST(NotificationOptionsTest, EmptyObjectAndNullMembersMeanNothingGiven) {
  for (const char* text : {"{}", R"({"title": null, "body": null, "sound": null, "id": null, "extra": null})"}) {
    auto options = parse_notification_options(Json::parse(text));
    ASSERT_TRUE(options.has_value()) << text;
    // Null counts as absent, so each of the three optionals stays empty instead of holding an
    // empty string.
    EXPECT_FALSE(options->title || options->body || options->sound) << text;
  }
}

TEST(NotificationOptionsTest, WrongShapesAreDescribedLikeTheHostsArgumentErrors) {
  // Each text has one fault, and the message names what was found and what was expected. A number
  // of the wrong kind is an "invalid type", so 1.0 fails as an id although its value is whole; an
  // integer outside the range is an "invalid value", as with 2147483648, one above the i32
  // maximum.
  const std::pair<const char*, const char*> cases[] = {
      {R"("hello")", R"(invalid type: string "hello", expected struct NotificationOptions)"},
      {"null", "invalid type: null, expected struct NotificationOptions"},
      {"[]", "invalid type: sequence, expected struct NotificationOptions"},
      {R"({"title": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"body": {}})", "invalid type: map, expected a string"},
      {R"({"sound": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"icon": 1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"id": "7"})", R"(invalid type: string "7", expected an integer)"},
      {R"({"id": 1.0})", "invalid type: floating point `1.0`, expected an integer"},
      {R"({"id": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"silent": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"groupSummary": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"schedule": "now"})", R"(invalid type: string "now", expected a map)"},
      {R"({"extra": []})", "invalid type: sequence, expected a map"},
      {R"({"inboxLines": "a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"inboxLines": ["a", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"attachments": [{"id": "1"}]})", "missing field `url`"},
      {R"({"attachments": [{"url": "u"}]})", "missing field `id`"},
      {R"({"attachments": [{"id": 1, "url": "u"}]})", "invalid type: integer `1`, expected a string"},
      {R"({"attachments": ["a"]})", R"(invalid type: string "a", expected an attachment)"},
  };
  for (auto [text, detail] : cases) {
    auto options = parse_notification_options(Json::parse(text));
    // Has to stop the test when a text is accepted, because the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(options.has_value()) << text;
    EXPECT_EQ(options.error().message, detail) << text;
  }
}

}  // namespace
}  // namespace vorla::integrations
