// The page's Notification replacement in real WebKitGTK pages of the running host, with the
// notifications shown on a recording service of a private session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/gtk/load_backend.h"
#include "integrations/notifications/notifications.h"
#include "tests/support/recording_notification_service.h"
#include "tests/support/temp_dir.h"

namespace vorla::integrations {
namespace {

using namespace std::chrono_literals;
using host::Json;

// Reports what the page saw as the event "test://result".
constexpr std::string_view PAGE = R"(<!doctype html>
<html><body><script>
'use strict';
(async () => {
  const r = {};
  r.fresh = Notification.permission;
  try { Notification.permission = 'granted'; r.assigned = 'no error'; } catch (e) { r.assigned = e.message; }
  r.afterAssignment = Notification.permission;
  r.requested = await Notification.requestPermission();
  r.afterRequest = Notification.permission;

  const options = { body: 'second line', sound: 'Mail' };
  const shown = new Notification('<b>Tagged</b> & more', options);
  r.pageObjectFrozen = Object.isFrozen(options);
  r.pageObjectTitle = options.title;
  try { options.body = 'changed'; r.changed = 'no error'; } catch (e) { r.changed = e.constructor.name; }
  r.isNotification = shown instanceof Notification;
  new Notification('Only a title');
  r.documentUntouched = document.body.querySelectorAll('b').length === 0;
  r.namespaceGranted = await __SHELL__.notification.isPermissionGranted();
  try { await __SHELL__.notification.cancel(); } catch (e) { r.namespaceCancel = e; }
  await __SHELL__.event.emit('test://result', r);
})();
</script></body></html>)";

// Gives the test its own data directory, held as a member so that it outlasts the whole test body,
// the host's run included.
class NotificationPageTest : public ::testing::Test {
 protected:
  // Set before the body builds the configuration and the host, so a lookup of XDG_DATA_HOME during
  // the run yields the temporary directory. The final 1 replaces a value already in the
  // environment.
  void SetUp() override { setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1); }
  test_support::TempDir data_home_;
};

TEST_F(NotificationPageTest, PermissionOptionsAndLiteralTitles) {
  // Declared ahead of the backend and the builder: locals are destroyed in reverse order, so the
  // service is still there while those two go away.
  testing::RecordingNotificationService service;
  ASSERT_EQ(service.failure(), "");
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());

  // Stays empty until the page's event arrives, which lets the checks after the run tell a silent
  // page from a wrong answer.
  std::optional<Json> result;
  bool shown_both = false;
  auto backend = host::load_backend_module(VORLA_HOST_MODULE_PATH);
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  host::Builder builder;
  builder.backend(std::move(*backend));
  builder.integration(std::make_unique<Notifications>());
  builder.assets({{"/index.html", PAGE}});
  // The callbacks write to result, shown_both and service by reference. That holds because
  // builder.run is called in this same scope, before those locals end.
  builder.setup([&](host::App& app) -> vorla::Result<> {
    // Looks the window up by label at each call instead of keeping a pointer. Two paths can post
    // this closure, and the later one may find no window, in which case it does nothing.
    auto close = [&app] {
      if (auto* window = app.window("main")) window->close();
    };
    // close is a local of the setup function, which returns long before the event comes, so the
    // callbacks take it by copy.
    app.listen("test://result", [&, close](const Json& payload) {
      result = payload;
      // The display runs on background tasks; end once both have reached the service.
      app.tasks().spawn([&, close] {
        // Stored before the close is posted, so the value is in place when the window goes away
        // and the checks run.
        shown_both = service.wait_for(2);
        app.post_to_ui(close);
      });
    });
    // Bounds a run in which the page never reports: the window is closed after 30 seconds and the
    // check on result then fails with its message.
    app.tasks().spawn_after(30s, [&app, close] { app.post_to_ui(close); });
    host::WindowSpec spec;
    spec.label = "main";
    // The path must match the key given to builder.assets, and the label above must match the one
    // close looks up.
    spec.url = "vorla-app://localhost/index.html";
    spec.title = "Vorla";
    spec.inner_size = {800, 600};
    spec.min_inner_size = {400, 300};
    if (auto created = app.create_window(spec); !created) return std::unexpected(created.error());
    return {};
  });
  auto status = builder.run(*config);
  ASSERT_TRUE(status.has_value()) << status.error().message;

  ASSERT_TRUE(result.has_value()) << "the page reported nothing";
  EXPECT_EQ(result->at("fresh"), "denied");
  // The page records 'no error' when an assignment does not throw, so this also proves that the
  // setter threw.
  EXPECT_EQ(result->at("assigned"), "Readonly property");
  EXPECT_EQ(result->at("afterAssignment"), "denied");
  EXPECT_EQ(result->at("requested"), "granted");
  EXPECT_EQ(result->at("afterRequest"), "granted");
  EXPECT_EQ(result->at("pageObjectFrozen"), true);
  // The page passed options without a title. Finding it there afterwards shows that the
  // constructor wrote to the page's own object before freezing it.
  EXPECT_EQ(result->at("pageObjectTitle"), "<b>Tagged</b> & more");
  // Assigning to a frozen object throws in strict mode alone; without the page's 'use strict' the
  // write would be dropped silently and 'no error' recorded.
  EXPECT_EQ(result->at("changed"), "TypeError");
  EXPECT_EQ(result->at("isNotification"), true);
  EXPECT_EQ(result->at("documentUntouched"), true);
  EXPECT_EQ(result->at("namespaceGranted"), true);
  // Compared with a plain string because the page stores the rejection value itself, not a message
  // property.
  EXPECT_EQ(result->at("namespaceCancel"), "Command cancel not found");

  ASSERT_TRUE(shown_both);
  auto received = service.received();
  // Must stop the test on a mismatch, since both elements are indexed below.
  ASSERT_EQ(received.size(), 2u);
  // Two background tasks: either may arrive first.
  if (received[0].summary != "Only a title") std::swap(received[0], received[1]);
  EXPECT_EQ(received[0].summary, "Only a title");
  EXPECT_EQ(received[0].body, "");
  EXPECT_EQ(received[0].suppress_sound, true);
  EXPECT_EQ(received[1].summary, "<b>Tagged</b> & more");
  EXPECT_EQ(received[1].body, "second line");
  // The page asked for 'Mail'; the service is expected to receive this sound name in its place,
  // while the notification without a sound option suppresses sound.
  EXPECT_EQ(received[1].sound_name, "message-new-email");
}

}  // namespace
}  // namespace vorla::integrations
