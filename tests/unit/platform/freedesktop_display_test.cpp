// Notifications reach a notification service on a private session bus (the test runs under
// dbus-run-session).
#include <gtest/gtest.h>

#include "platform/notifications.h"
#include "tests/support/recording_notification_service.h"

namespace vorla::platform {
namespace {

using testing::RecordingNotificationService;

// Sound name and silence stay at their defaults, so a test sets just the one it is about.
DesktopNotification notification(std::string title, std::string body) {
  DesktopNotification n;
  n.app_name = "Vorla";
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

TEST(FreedesktopDisplayTest, TitleBodyAndSoundReachTheService) {
  RecordingNotificationService service;
  // An empty text means that the service is ready. This has to hold before anything is sent, since
  // the service is the receiver that the expectations read from.
  ASSERT_EQ(service.failure(), "");

  auto mail = notification("<b>Hi</b> & bye", "second line");
  mail.sound_name = "message-new-email";
  ASSERT_TRUE(show_notification(mail).has_value());
  auto silent = notification("Quiet", "");
  silent.silent = true;
  ASSERT_TRUE(show_notification(silent).has_value());
  ASSERT_TRUE(show_notification(notification("Default", "b")).has_value());

  // Three requests, in the order sent: a named sound, silence, and neither. A setting that was not
  // requested must be absent from the message, not sent as false or empty, hence the comparisons
  // with nullopt.
  auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].app_name, "Vorla");
  EXPECT_EQ(received[0].summary, "<b>Hi</b> & bye");  // the summary is plain text for every service
  EXPECT_EQ(received[0].body, "second line");
  EXPECT_EQ(received[0].sound_name, "message-new-email");
  EXPECT_EQ(received[0].suppress_sound, std::nullopt);
  EXPECT_EQ(received[1].summary, "Quiet");
  EXPECT_EQ(received[1].suppress_sound, true);
  EXPECT_EQ(received[1].sound_name, std::nullopt);
  EXPECT_EQ(received[2].sound_name, std::nullopt);
  EXPECT_EQ(received[2].suppress_sound, std::nullopt);
}

TEST(FreedesktopDisplayTest, BodyIsEscapedOnlyForServicesThatReadMarkup) {
  // Each round has its own service, which is gone before the next one starts. The same body
  // arrives as typed without markup support, and with it the characters &, <, > and the apostrophe
  // become entities.
  for (bool markup : {false, true}) {
    RecordingNotificationService service(markup);
    ASSERT_EQ(service.failure(), "");
    ASSERT_TRUE(show_notification(notification("t", "<i>x</i> & 'y'")).has_value());
    auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, markup ? "&lt;i&gt;x&lt;/i&gt; &amp; &apos;y&apos;" : "<i>x</i> & 'y'") << markup;
  }
}

}  // namespace
}  // namespace vorla::platform
