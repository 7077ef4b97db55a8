// The Windows side of notifications. Wine registers no toast classes, so there the display ends
// at the first activation with a failure text; on Windows the toast is shown.
#include <gtest/gtest.h>

#include <regex>

#include "integrations/notifications/toast.h"
#include "platform/notifications.h"

namespace vorla::platform {
namespace {

TEST(Win32NotificationsTest, ExecutablePathIsTheRunningProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(std::regex_match(*path, std::regex(R"([A-Za-z]:\\.*\\platform_system_test\.exe)"))) << *path;
}

TEST(Win32NotificationsTest, SystemVersionIsKnown) { EXPECT_GE(toast_system_major(), 6u); }

TEST(Win32NotificationsTest, DisplayReturnsInsteadOfFailingHard) {
  DesktopNotification notification;
  notification.app_id = std::string(integrations::POWERSHELL_APP_ID);
  notification.toast_xml = integrations::toast_document("Vorla test", "from notifications_win32_test",
                                                        integrations::toast_sound(std::nullopt), toast_system_major());
  auto shown = show_notification(notification);
  if (!shown) {
    EXPECT_TRUE(std::regex_match(shown.error().message, std::regex(R"(\w+ failed \(0x[0-9a-f]{8}\))")))
        << shown.error().message;
  }
}

}  // namespace
}  // namespace vorla::platform
