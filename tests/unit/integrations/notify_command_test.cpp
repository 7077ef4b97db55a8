// The notification commands through the host's page-call path, shown on a private session bus.
#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "host/app.h"
#include "integrations/notifications/notifications.h"
#include "tests/support/recording_notification_service.h"
#include "tests/unit/host/fake_backend.h"
#include "tests/unit/integrations/page_call.h"

namespace vorla::integrations {
namespace {

using host::Json;
using host::testing::FakeBackend;
using host::testing::FakeWindow;
using test_support::Answer;

// Serves as both the document's URL and its origin in the calls made below.
constexpr const char* PRODUCTION = "https://app.vorla.com/desktop";

class NotifyCommandTest : public ::testing::Test {
 protected:
  // Runs the body inside setup, once the window "main" exists. That order matters: a call finds
  // the window by this label and takes its key from the window's first script, so without the
  // window there would be nothing to call from.
  void run_app(std::function<void(host::App&)> body) {
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value());
    auto backend = std::make_unique<FakeBackend>();
    host::Builder builder;
    builder.backend(std::move(backend)).integration(std::make_unique<Notifications>());
    builder.setup([&](host::App& app) -> vorla::Result<> {
      host::WindowSpec spec;
      spec.label = "main";
      // A failed creation is returned from setup, so the body is skipped instead of running
      // without its window.
      if (auto created = app.create_window(spec); !created) return std::unexpected(created.error());
      body(app);
      return {};
    });
    auto status = builder.run(*config);
    ASSERT_TRUE(status.has_value());
  }

  static const std::vector<std::string>& scripts(host::App& app) {
    // The cast relies on the fake backend having created the window. The reference points into
    // that window's spec, so it must not outlive the window.
    return static_cast<FakeWindow*>(app.window("main"))->spec.init_scripts;
  }

  Answer call(host::App& app, const std::string& command, Json args) {
    // Adds the integration's prefix, so "notify" is sent as "plugin:notification|notify".
    return test_support::call_command(app, PRODUCTION, PRODUCTION, "plugin:notification|" + command, std::move(args));
  }
};

TEST_F(NotifyCommandTest, NotifyShowsTitleBodyAndSoundInTheBackground) {
  testing::RecordingNotificationService service;
  // Ends the test before the app starts if the recording service could not be set up; the waits
  // below would otherwise have nothing to receive.
  ASSERT_EQ(service.failure(), "");
  run_app([&](host::App& app) {
    auto shown = call(app, "notify",
                      {{"options", {{"title", "<b>Hi</b>"}, {"body", "there"}, {"sound", "Mail"}, {"icon", "x.png"}}}});
    EXPECT_TRUE(shown.ok);
    EXPECT_EQ(shown.value, nullptr);
    // The page gets its answer without waiting for the notification to be shown, so arrival is
    // awaited separately. Waiting here, before the second call, also fixes the order in which the
    // two are recorded.
    ASSERT_TRUE(service.wait_for(1));
    // Without a title the product name stands in; an unlisted sound is silence.
    EXPECT_TRUE(call(app, "notify", {{"options", {{"body", "b"}, {"sound", "mail"}}}}).ok);
    ASSERT_TRUE(service.wait_for(2));
  });
  auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].app_name, "Vorla");
  EXPECT_EQ(received[0].summary, "<b>Hi</b>");
  EXPECT_EQ(received[0].body, "there");
  // "Mail" is a listed sound and is translated to a theme sound name. The lookup respects case:
  // "mail" in the second call is not found and leads to suppress_sound.
  EXPECT_EQ(received[0].sound_name, "message-new-email");
  EXPECT_EQ(received[1].summary, "Vorla");
  EXPECT_EQ(received[1].body, "b");
  EXPECT_EQ(received[1].suppress_sound, true);
}

TEST_F(NotifyCommandTest, WrongShapesGetTheArgumentErrorAndShowNothing) {
  testing::RecordingNotificationService service;
  ASSERT_EQ(service.failure(), "");
  run_app([&](host::App& app) {
    // Each pair holds the arguments and the full error text. The text has a fixed lead naming the
    // argument and the command, followed by the detail from the options parser or, for the empty
    // object, by the note about the missing key.
    const std::pair<Json, const char*> cases[] = {
        {Json::object(), "invalid args `options` for command `notify`: command notify missing required key options"},
        {{{"options", {{"title", 5}}}},
         "invalid args `options` for command `notify`: invalid type: integer `5`, expected a string"},
        {{{"options", "hello"}},
         "invalid args `options` for command `notify`: invalid type: string \"hello\", expected struct "
         "NotificationOptions"},
        {{{"options", {{"attachments", {{{"id", "1"}}}}}}},
         "invalid args `options` for command `notify`: missing field `url`"},
    };
    for (const auto& [args, text] : cases) {
      auto answer = call(app, "notify", args);
      EXPECT_FALSE(answer.ok) << args.dump();
      // On failure the answer's value is the message itself, as a plain JSON string.
      EXPECT_EQ(answer.value, text);
    }
    // A valid call afterwards is the only one that arrives.
    EXPECT_TRUE(call(app, "notify", {{"options", {{"title", "last"}}}}).ok);
    ASSERT_TRUE(service.wait_for(1));
  });
  auto received = service.received();
  // Had one of the refused calls shown something, it would be counted here beside the valid one.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].summary, "last");
}

TEST_F(NotifyCommandTest, PermissionIsAlwaysGrantedAndThePageScriptIsInstalled) {
  run_app([&](host::App& app) {
    auto requested = call(app, "request_permission", Json::object());
    EXPECT_TRUE(requested.ok);
    EXPECT_EQ(requested.value, "granted");
    auto granted = call(app, "is_permission_granted", Json::object());
    EXPECT_TRUE(granted.ok);
    EXPECT_EQ(granted.value, true);
    // A command the integration does not have is refused by its bare name, without the
    // "plugin:notification|" prefix.
    auto other = call(app, "show", Json::object());
    EXPECT_EQ(other.value, "Command show not found");
    bool installed = false;
    // The script may be at any place in the list, so every one is searched for the command it is
    // meant to call.
    for (const auto& script : scripts(app)) installed |= script.find("plugin:notification|notify") != std::string::npos;
    EXPECT_TRUE(installed);
  });
}

}  // namespace
}  // namespace vorla::integrations
