// The "window-state" integration in a running application with a fake backend: its file in the
// user's configuration folder, the restore at window creation, the save at exit, the page commands.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "config/app_configuration.h"
#include "host/app.h"
#include "integrations/placement/window_state.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/host/fake_backend.h"
#include "tests/unit/integrations/page_call.h"

namespace vorla::integrations::placement {
namespace {

using host::Json;
using host::testing::FakeBackend;
using host::testing::FakeWindow;
using test_support::Answer;

// Gives every test a configuration folder of its own, so the record file one test leaves cannot
// reach the next. Expectations inside the body passed to run_app see the running application;
// those after run_app returns see what the save at exit wrote.
class WindowStateTest : public ::testing::Test {
 protected:
  // The variable has to be set before the application runs, because the integration finds its
  // folder through it. The path of the file contains the configured identifier, so the
  // configuration is built before file_ is put together.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value());
    config_.emplace(std::move(*config));
    file_ = folder_.path() / std::string(config_->identifier) / ".window-state.json";
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // Runs the application: the start-up hook opens "main" and hands the test the app.
  void run_app(std::function<void(host::App&, FakeWindow&)> body) {
    // The raw backend is handed over to the builder, so a test reaches the fake only through the
    // window passed to its body.
    auto backend = std::make_unique<FakeBackend>();
    // A single monitor at the origin. The saved places used below lie on it: 200,150 with 1000x700
    // ends at 1200,850.
    backend->monitor_list = {host::Monitor{"one", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1}};
    host::Builder builder;
    builder.backend(std::move(backend)).integration(std::make_unique<WindowState>());
    builder.setup([&](host::App& app) -> vorla::Result<> {
      host::WindowSpec spec;
      spec.label = "main";
      spec.inner_size = {1280, 820};
      auto created = app.create_window(spec);
      // A window that cannot be created becomes the error of the start-up hook, and the body is
      // not called.
      if (!created) return std::unexpected(created.error());
      // The cast holds because the backend set above is the fake one, whose windows are FakeWindow
      // objects.
      body(app, *static_cast<FakeWindow*>(*created));
      return {};
    });
    auto status = builder.run(*config_);
    // A failed assertion here leaves only run_app; the calling test goes on with its own
    // expectations.
    ASSERT_TRUE(status.has_value());
  }

  // From the fallback page in the main window: the only document granted these commands.
  Answer call(host::App& app, const std::string& command, Json args) {
    // The command name gets the integration's prefix, so "filename" is sent as
    // "plugin:window-state|filename".
    return test_support::call_command(app, "vorla-app://localhost/index.html", "vorla-app://localhost",
                                      "plugin:window-state|" + command, std::move(args));
  }

  // No value means that the file cannot be opened, whereas an empty file gives an empty string.
  // The tests rely on this difference to tell "nothing was saved" from "something was saved".
  std::optional<std::string> file_text() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The folder may not exist before the first run, so it is made here. The temporary stream closes
  // at the end of its statement, so the text is complete before the application starts.
  void write_file(std::string_view text) const {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  test_support::TempDir folder_;
  // Optional because it can only be filled in SetUp, after the environment variable is set.
  std::optional<config::AppConfiguration> config_;
  std::filesystem::path file_;
};

TEST_F(WindowStateTest, FirstStartRecordsTheWindowAsCreatedAndSavesItAtExit) {
  // Without a record the window is shown and focused once, and no file appears until exit.
  run_app([&](host::App&, FakeWindow& main) {
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(main.focus_requests, 1);
    EXPECT_FALSE(file_text());
    main.outer = {140, 90};  // placed by the system once shown
  });
  // The size comes from the window specification in run_app and the position from the move made
  // during the run; the other fields keep their defaults.
  WindowPlacement expected;
  expected.width = 1280;
  expected.height = 820;
  expected.x = 140;
  expected.y = 90;
  EXPECT_EQ(file_text(), serialize_placements({{"main", expected}}));
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path()))
    EXPECT_EQ(entry.path(), file_) << "no temporary file is left behind";
}

TEST_F(WindowStateTest, ASavedPlacementIsAppliedBeforeTheWindowIsShown) {
  // A maximized record has two positions: x and y are 0,0, while prev_x and prev_y hold 200,150.
  // The restore must use the second pair, so that leaving the maximized state brings the window
  // back there.
  WindowPlacement saved;
  saved.width = 1000;
  saved.height = 700;
  saved.x = 0;
  saved.y = 0;
  saved.prev_x = 200;
  saved.prev_y = 150;
  saved.maximized = true;
  // No window labelled "child-gone" is opened in this run, so its entry shows whether the save
  // merges into the loaded records or drops the ones it does not know.
  Placements file = {{"main", saved}, {"child-gone", saved}};
  write_file(serialize_placements(file));
  run_app([&](host::App&, FakeWindow& main) {
    // The whole list is compared, so both the order and the absence of further calls count.
    // Position and size come before maximizing, and showing comes last, so the user does not see
    // the window move.
    EXPECT_EQ(main.operations,
              (std::vector<std::string>{"set_decorated on", "set_outer_position 200,150", "set_inner_size 1000x700",
                                        "set_maximized on", "set_fullscreen off", "set_visible on"}));
    EXPECT_EQ(main.focus_requests, 1);
  });
  // Still maximised at exit: the record keeps the size and place to return to. Labels of windows
  // that are gone stay.
  EXPECT_EQ(file_text(), serialize_placements(file));
}

// The visible flag of the record decides about focus, not about showing: with false the window
// still appears but makes no focus request, against one request for a visible record.
TEST_F(WindowStateTest, AHiddenRecordStillShowsTheWindowWithoutFocus) {
  WindowPlacement saved;
  saved.width = 1000;
  saved.height = 700;
  saved.visible = false;
  write_file(serialize_placements({{"main", saved}}));
  run_app([&](host::App&, FakeWindow& main) {
    EXPECT_TRUE(main.visible);
    EXPECT_EQ(main.focus_requests, 0);
  });
}

TEST_F(WindowStateTest, ABrokenFileIsIgnoredAndReplacedAtExit) {
  // Well-formed JSON whose record names maximized, visible and decorated but no fullscreen state.
  write_file(R"({"main": {"width": 1, "height": 1, "x": 1, "y": 1, "prev_x": 1, "prev_y": 1,)"
             R"( "maximized": false, "visible": true, "decorated": true}})");
  run_app([&](host::App&, FakeWindow& main) {
    // The record is dropped as a whole: none of its values of 1 reaches the window, and the only
    // operation is the showing.
    EXPECT_EQ(main.operations, (std::vector<std::string>{"set_visible on"}));
    // A width of 900 can come neither from the broken file, which says 1, nor from the creation,
    // which used 1280, so it proves that the save read the live window.
    main.inner = {900, 600};
  });
  auto saved = parse_placements(file_text().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("main").width, 900u);
}

TEST_F(WindowStateTest, PageCommandsAnswerWithTheirTexts) {
  run_app([&](host::App& app, FakeWindow& main) {
    auto name = call(app, "filename", Json::object());
    EXPECT_TRUE(name.ok);
    EXPECT_EQ(name.value, ".window-state.json");

    struct Case {
      const char* command;
      Json args;
      const char* text;
    };
    // The valid flags end at 63. 64 is the first unknown bit, and 127, which is 63 + 64, is
    // refused as a whole with the number as sent. 4294967295 still fits an unsigned 32-bit integer
    // and fails on its bits, while -1 already fails on its type. A missing key has a text of its
    // own, which names the command again.
    const Case refused[] = {
        {"save_window_state", {{"flags", 64}}, "Invalid state flags bits: 64"},
        {"save_window_state", {{"flags", 4294967295u}}, "Invalid state flags bits: 4294967295"},
        {"restore_state", {{"label", "main"}, {"flags", 127}}, "Invalid state flags bits: 127"},
        {"restore_state", {{"label", "nope"}, {"flags", 63}}, "Couldn't find window with label: nope"},
        {"save_window_state",
         {{"flags", -1}},
         "invalid args `flags` for command `save_window_state`: invalid value: integer `-1`, expected u32"},
        {"save_window_state",
         {{"flags", "63"}},
         "invalid args `flags` for command `save_window_state`: invalid type: string \"63\", expected u32"},
        {"save_window_state", Json::object(),
         "invalid args `flags` for command `save_window_state`: command save_window_state missing required key "
         "flags"},
        {"restore_state",
         {{"flags", 63}},
         "invalid args `label` for command `restore_state`: command restore_state missing required key label"},
    };
    for (const auto& c : refused) {
      auto answer = call(app, c.command, c.args);
      EXPECT_FALSE(answer.ok) << c.args.dump();
      EXPECT_EQ(answer.value, c.text);
    }
    EXPECT_FALSE(file_text());  // refused saves write nothing

    // A save with some flags refreshes only those parts.
    main.outer = {321, 123};
    main.inner = {640, 480};
    // Both the place and the size have changed, but only the size is asked for: the width becomes
    // 640 while x stays 0 instead of becoming 321.
    auto saved = call(app, "save_window_state", {{"flags", PLACE_SIZE}});
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.value, nullptr);
    auto record = parse_placements(file_text().value_or("")).value_or(Placements{})["main"];
    EXPECT_EQ(record.width, 640u);
    EXPECT_EQ(record.x, 0);

    // A page-requested restore applies the record to the named window.
    main.operations.clear();
    auto restored = call(app, "restore_state", {{"label", "main"}, {"flags", PLACE_POSITION}});
    EXPECT_TRUE(restored.ok);
    // The window goes to the recorded 0,0 and not to its present 321,123, and no size is set
    // because the flag names the position alone.
    EXPECT_EQ(main.operations, (std::vector<std::string>{"set_outer_position 0,0"}));
  });
}

TEST_F(WindowStateTest, ASaveThatCannotWriteAnswersWithTheFileError) {
  // A file where the folder should be.
  std::ofstream(folder_.path() / std::string(config_->identifier)) << "x";
  // The folder for the record cannot be made, as a file already has its name. The page gets a
  // non-empty text as the error. The save at exit meets the same obstacle, yet run_app still
  // expects the run to succeed.
  run_app([&](host::App& app, FakeWindow&) {
    auto saved = call(app, "save_window_state", {{"flags", 63}});
    EXPECT_FALSE(saved.ok);
    EXPECT_TRUE(saved.value.is_string() && !saved.value.get<std::string>().empty()) << saved.value.dump();
  });
}

TEST_F(WindowStateTest, AnythingButTheProgramsOwnRegularFileIsIgnoredAtStart) {
  using test_support::Planted;
  // Opening a fifo without a writer can block and an endless device never reaches its end, so each
  // load runs under a bound. An empty "ended" together with the answer "0" means that the load
  // returned by itself with no records. The oversized file is one byte over the limit.
  for (auto what : {Planted::fifo, Planted::folder, Planted::link_to_endless_device, Planted::oversized}) {
    test_support::plant(file_, what, PLACEMENT_FILE_MAX_BYTES + 1);
    auto run = test_support::run_bounded([&] { return std::to_string(load_placements(file_).size()); });
    EXPECT_EQ(run.ended, "") << test_support::describe(what);
    EXPECT_EQ(run.answer, "0") << test_support::describe(what);
    std::filesystem::remove(file_);
  }
  // Only the program writes this file, always as a regular file: a link there is not its own.
  WindowPlacement saved;
  saved.width = 1000;
  saved.height = 700;
  const auto elsewhere = folder_.path() / "elsewhere.json";
  // The content is valid, so the link is the only reason for the refusal; the copy further down
  // proves it.
  std::ofstream(elsewhere) << serialize_placements({{"main", saved}});
  std::filesystem::create_symlink(elsewhere, file_);
  EXPECT_TRUE(load_placements(file_).empty());
  std::filesystem::remove(file_);
  std::filesystem::copy_file(elsewhere, file_);
  EXPECT_EQ(load_placements(file_).size(), 1u) << "the same content in a regular file is read";
}

TEST_F(WindowStateTest, WhatAKilledSaveLeftBehindIsRemovedAtStart) {
  write_file("{}");
  const auto folder = file_.parent_path();
  // The removable name has exactly 16 lower-case hexadecimal digits between the file's name and
  // ".tmp". The names to keep each break one part of that pattern: no digits, upper case, 17
  // digits, another file's name.
  const std::vector<std::string> leftovers = {".window-state.json.0123456789abcdef.tmp"};
  const std::vector<std::string> others = {".window-state.json.tmp", ".window-state.json.0123456789ABCDEF.tmp",
                                           ".window-state.json.0123456789abcdef0.tmp", "notes.0123456789abcdef.tmp"};
  for (const auto& name : leftovers) std::ofstream(folder / name) << "half";
  for (const auto& name : others) std::ofstream(folder / name) << "kept";
  run_app([&](host::App&, FakeWindow&) {
    // Checked while the application runs, so the removal belongs to the start and not to the save
    // at exit.
    for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  });
}

TEST_F(WindowStateTest, TheSaveNeverWritesThroughWhatIsPlantedAtItsPaths) {
  const auto victim = folder_.path() / "victim";
  std::ofstream(victim) << "kept";
  std::filesystem::create_directories(file_.parent_path());
  // A link at the file itself, and a hard link at the name an earlier version used for its
  // temporary file.
  std::filesystem::create_symlink(victim, file_);
  std::filesystem::create_hard_link(victim, file_.string() + ".tmp");
  // The body does nothing, because the save at exit is the step under test. Writing through either
  // link would change the victim's text; instead the link at file_ has to give way to a regular
  // file with readable records.
  run_app([&](host::App&, FakeWindow&) {});
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_FALSE(std::filesystem::is_symlink(file_));
  EXPECT_TRUE(parse_placements(file_text().value_or("")).has_value());
}

}  // namespace
}  // namespace vorla::integrations::placement
