// The shell's windows with a fake backend: the recipes of the main and child windows, child labels
// and their grant, and focusing a child window that is already open.
#include "src/lib/shell_windows.h"

#include <gtest/gtest.h>

#include "base/siphash.h"
#include "base/url.h"
#include "config/app_configuration.h"
#include "config/build_settings.h"
#include "src/lib/run.h"
#include "tests/support/private_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::shell {
namespace {

using host::testing::FakeBackend;
using host::testing::FakeWindow;

// The literals pin the hash, so a change to the hash or to what is fed into it shows up here even
// if labels stay consistent with each other.
TEST(ChildWindowLabel, KnownPathsAndNoLeadingZeros) {
  EXPECT_EQ(child_window_label("/"), "child-cf1d3eb93fcb5a7a");
  EXPECT_EQ(child_window_label("/settings"), "child-275c81be1b0172e2");
  // The path is hashed as sent: a trailing empty fragment marker gives another window.
  EXPECT_NE(child_window_label("/settings#"), child_window_label("/settings"));

  // A hash whose top hex digit is zero must not be padded.
  for (int i = 0;; ++i) {
    // Tries /p0, /p1 and so on until a hash starts with a zero digit, which about one path in
    // sixteen does.
    const std::string path = "/p" + std::to_string(i);
    siphash::Hasher13 h(0, 0);
    h.write(path);
    // The path is followed by one 0xff byte, as in the label's own hash. Without it this hash
    // would differ from the label's and the search would pick a path that proves nothing.
    h.write_u8(0xff);
    // A shift by 60 leaves the top four of the 64 bits, which are the first hex digit.
    if (h.finish() >> 60 != 0) continue;
    const std::string label = child_window_label(path);
    // "child-" is six characters and a full hash sixteen digits, so an unpadded label here is
    // shorter than 22, and index 6 is its first digit.
    EXPECT_LT(label.size(), 6u + 16u) << label;
    EXPECT_NE(label[6], '0') << label;
    break;
  }
}

TEST(ChildWindowLabel, IsAdmittedByTheWebApplicationGrant) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  auto origin = url::Url::parse(config::PRODUCTION_BASE_URL);
  ASSERT_TRUE(origin.has_value());
  const std::string label = child_window_label("/settings");
  // A non-empty result means the grant matched. The label comes from child_window_label, so
  // changing its prefix without changing the grant fails here.
  EXPECT_FALSE(config->access_table().check("open_external", label, label, {false, origin->origin()}).empty());
}

// Runs the assembled shell on a fake backend; `body` runs at the end of the start-up hook.
void run_shell(const std::function<void(host::App&, FakeBackend&)>& body) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  const test_support::TempDir runtime;
  // Declared before the builder, the temporary directory outlives the run that uses it.
  test_support::run_as_private_instance(*config, runtime.path() / "run");
  auto backend = std::make_unique<FakeBackend>();
  // Taken before the backend is moved into the builder; the object itself does not move, so the
  // reference holds as long as the builder's side keeps it.
  FakeBackend& fake = *backend;
  auto builder = assemble();
  builder.backend(std::move(backend));
  builder.setup([&](host::App& app) -> Result<> {
    // The main window exists before `body` runs, so the tests count it among the backend's
    // windows. A failure here ends start-up and `body` is skipped.
    if (auto created = create_main_window(app); !created) return created;
    body(app, fake);
    return {};
  });
  ASSERT_TRUE(builder.run(*config).has_value());
}

// Every shell window: its address, the title, the sizes, the user agent and the bridge script.
void expect_recipe(const host::WindowSpec& spec, std::string_view path, host::LogicalSize size,
                   host::LogicalSize min_size) {
  // The address is plain concatenation, so `path` needs its leading slash and may carry a query.
  EXPECT_EQ(spec.url, std::string(config::PRODUCTION_BASE_URL) + std::string(path));
  EXPECT_EQ(spec.title, "Vorla");
  EXPECT_EQ(spec.inner_size.width, size.width);
  EXPECT_EQ(spec.inner_size.height, size.height);
  EXPECT_EQ(spec.min_inner_size.width, min_size.width);
  EXPECT_EQ(spec.min_inner_size.height, min_size.height);
  EXPECT_EQ(spec.user_agent, USER_AGENT);
  // Only presence is required; the host may add scripts of its own before or after this one.
  EXPECT_NE(std::ranges::find(spec.init_scripts, bridge_script()), spec.init_scripts.end());
}

TEST(ShellWindows, MainWindowRecipe) {
  run_shell([](host::App&, FakeBackend& backend) {
    auto* main = static_cast<FakeWindow*>(backend.find_window("main"));
    ASSERT_NE(main, nullptr);
    expect_recipe(main->spec, "/desktop", {1280, 820}, {900, 600});
  });
}

TEST(ShellWindows, ChildWindowRecipeAndFocusOfAnOpenOne) {
  run_shell([](host::App& app, FakeBackend& backend) {
    ASSERT_TRUE(open_child_window(app, "/settings?tab=2").has_value());
    auto* child = static_cast<FakeWindow*>(backend.find_window(child_window_label("/settings?tab=2")));
    ASSERT_NE(child, nullptr);
    expect_recipe(child->spec, "/settings?tab=2", {1180, 780}, {700, 500});

    // Taken as a baseline because creating the window may already have asked for focus; the test
    // is about the one request added by the second call.
    const int focused_at_creation = child->focus_requests;
    ASSERT_TRUE(open_child_window(app, "/settings?tab=2").has_value());
    EXPECT_EQ(child->focus_requests, focused_at_creation + 1);
    // The main window and one child: the second call made no new window.
    EXPECT_EQ(backend.windows().size(), 2u);
  });
}

TEST(ShellWindows, ChildWindowsAreBoundedButOpenOnesStillFocus) {
  run_shell([](host::App& app, FakeBackend& backend) {
    // Each path is different and so gets its own label; a repeated path would focus a window
    // instead of using up a place.
    for (std::size_t i = 0; i < MAX_CHILD_WINDOWS; ++i) {
      ASSERT_TRUE(open_child_window(app, "/p" + std::to_string(i)).has_value()) << i;
    }
    auto refused = open_child_window(app, "/one-more");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "too many child windows open (at most 16)");
    // The main window is not counted against the limit, so the total is 16 + 1, and the refused
    // call added nothing.
    EXPECT_EQ(backend.windows().size(), MAX_CHILD_WINDOWS + 1);

    auto* first = static_cast<FakeWindow*>(backend.find_window(child_window_label("/p0")));
    const int focused_at_creation = first->focus_requests;
    // At the limit, the lookup of an open window has to come before the count check, or this call
    // would be refused as well.
    ASSERT_TRUE(open_child_window(app, "/p0").has_value());
    EXPECT_EQ(first->focus_requests, focused_at_creation + 1);
  });
}

TEST(ShellWindows, BridgeScriptNamesEveryExternalScheme) {
  const std::string script = bridge_script();
  // The pattern repeats the schemes that external_url accepts, so the two must change together.
  // The "^" and the ":" make it match a whole scheme: "httpx:" does not pass as "http".
  EXPECT_NE(script.find("/^(http|https|ssh|vscode|cursor):/i"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace vorla::shell
