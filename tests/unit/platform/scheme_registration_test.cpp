// Scheme registration in a temporary freedesktop setup: the desktop entry and the default in
// mimeapps.list, the user's other lines kept, files left alone when nothing changes, and what
// "registered" answers over stale and foreign entries.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/safe_file.h"
#include "platform/scheme_layout.h"
#include "platform/scheme_registration.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;

// The second field begins the entry's file name, which entry() below spells out in full.
const SchemeOwner OWNER{"Vorla", "com.vorla.test"};

// A file that cannot be opened reads as an empty string, so a test that cares whether it exists
// has to ask separately.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Makes the parent folders first, since ofstream does not. The stream is a temporary that closes
// at the end of its statement, so the content is written out before the function returns.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Gives each test its own home, data and configuration folders below dir_, so that neither the
// user's real defaults nor installed handlers influence the answers.
class SchemeRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_.path() / "etc-xdg").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_.path() / "usr-share").c_str(), 1);
    // A desktop name left over from the session, or from an earlier test in this process, would
    // bring desktop-specific lists into play ahead of the one checked here.
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  fs::path entry() const { return dir_.path() / "data/applications/com.vorla.test-vorla.desktop"; }
  fs::path mimeapps() const { return dir_.path() / "config/mimeapps.list"; }
  bool registered() {
    auto answer = is_scheme_registered(OWNER, "vorla");
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value. The test then goes on with false.
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer.value_or(false);
  }

  test_support::TempDir dir_;
};

TEST_F(SchemeRegistration, WritesTheEntryAndTheDefaultKeepingTheUsersLines) {
  write(mimeapps(), "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n");
  // The list exists, but it names no handler for the scheme.
  EXPECT_FALSE(registered());
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());

  auto exe = canonical_executable_path();
  ASSERT_TRUE(exe.has_value());
  auto desktop = read(entry());
  // Only quotes are added here, so the test presumes that its own program path holds nothing that
  // the Exec rules escape.
  EXPECT_EQ(scheme::entry_value(desktop, "Desktop Entry", "Exec"), "\"" + *exe + "\" %u");
  EXPECT_EQ(scheme::entry_value(desktop, "Desktop Entry", "MimeType"), "x-scheme-handler/vorla;");
  EXPECT_EQ(read(mimeapps()),
            "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n"
            "x-scheme-handler/vorla=com.vorla.test-vorla.desktop;\n");
  EXPECT_TRUE(registered());

  ASSERT_TRUE(unregister_scheme(OWNER, "vorla").has_value());
  EXPECT_FALSE(fs::exists(entry()));
  // Byte for byte what the test wrote at the start: removal takes out just the line that
  // registration added.
  EXPECT_EQ(read(mimeapps()), "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n");
  EXPECT_FALSE(registered());
  EXPECT_TRUE(unregister_scheme(OWNER, "vorla").has_value()) << "nothing to remove is no failure";
}

TEST_F(SchemeRegistration, UnchangedFilesAreNotRewritten) {
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  // The word struct is required, because stat is also the name of a function.
  struct stat before_entry {
  }, before_list{};
  ASSERT_EQ(stat(entry().c_str(), &before_entry), 0);
  ASSERT_EQ(stat(mimeapps().c_str(), &before_list), 0);
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  struct stat after_entry {
  }, after_list{};
  ASSERT_EQ(stat(entry().c_str(), &after_entry), 0);
  ASSERT_EQ(stat(mimeapps().c_str(), &after_list), 0);
  // A rewrite goes through a new file and a rename, which would give a new inode.
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino);
  EXPECT_EQ(before_list.st_ino, after_list.st_ino);
  // The list must be the folder's only file, so a leftover from a replacement would show up here.
  for (const auto& file : fs::directory_iterator(dir_.path() / "config"))
    EXPECT_EQ(file.path().filename(), "mimeapps.list") << "no temporary file is left behind";
}

TEST_F(SchemeRegistration, ReRegistrationTakesOverAStaleEntry) {
  // The list below already names the right entry, so only the executable in the Exec line can make
  // the answer false.
  write(entry(), scheme::desktop_entry("Vorla", "com.vorla.test", "vorla", "/old/place/vorla-desktop"));
  write(mimeapps(), "[Default Applications]\nx-scheme-handler/vorla=com.vorla.test-vorla.desktop;\n");
  EXPECT_FALSE(registered()) << "the entry names another executable";
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  EXPECT_TRUE(registered());
}

TEST_F(SchemeRegistration, AnotherDefaultOrAMissingEntryIsNotRegistered) {
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  // A desktop-specific list wins over ours once it names an installed handler.
  setenv("XDG_CURRENT_DESKTOP", "Test:Other", 1);
  // The file name begins with the first desktop name in lower case: "Test:Other" leads to
  // test-mimeapps.list.
  write(dir_.path() / "config/test-mimeapps.list", "[Default Applications]\nx-scheme-handler/vorla=missing.desktop;\n");
  EXPECT_TRUE(registered()) << "a handler that is not installed does not count";
  // Installing the handler in a system data folder is what lets the desktop-specific default
  // count.
  write(dir_.path() / "usr-share/applications/other.desktop", "[Desktop Entry]\nType=Application\nExec=other %u\n");
  write(dir_.path() / "config/test-mimeapps.list", "[Default Applications]\nx-scheme-handler/vorla=other.desktop;\n");
  EXPECT_FALSE(registered());
  fs::remove(dir_.path() / "config/test-mimeapps.list");
  EXPECT_TRUE(registered());
  // mimeapps.list still names our entry, so a check of the list alone would answer true.
  fs::remove(entry());
  EXPECT_FALSE(registered()) << "the default names an entry that is gone";
}

TEST_F(SchemeRegistration, ASymlinkedListStaysALink) {
  write(dir_.path() / "dotfiles/mimeapps.list", "[Added Associations]\na=b;\n");
  // create_symlink makes no folders, so the link's parent has to exist first.
  fs::create_directories(mimeapps().parent_path());
  fs::create_symlink(dir_.path() / "dotfiles/mimeapps.list", mimeapps());
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  // A rename onto the link's own path would leave a regular file there and the dotfiles copy
  // unchanged. The replacement therefore has to happen at the link's target.
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_NE(read(dir_.path() / "dotfiles/mimeapps.list").find("x-scheme-handler/vorla="), std::string::npos);
}

// Registers through run_bounded because the planted items include a fifo and a link to an endless
// device, on which a plain read could block or go on forever.
std::string register_in_child() {
  auto run = test_support::run_bounded([] {
    auto registered = register_scheme(OWNER, "vorla");
    return registered ? std::string("registered") : registered.error().message;
  });
  // A non-empty `ended` takes the answer's place, so such a run fails the comparison and shows
  // why.
  return run.ended.empty() ? run.answer : run.ended;
}

TEST_F(SchemeRegistration, AListThatCannotBeReadSafelyFailsNamingIt) {
  using test_support::Planted;
  const std::string prefix = "cannot read " + mimeapps().string() + ": ";
  struct Case {
    Planted what;
    std::string answer;
  };
  const Case cases[] = {
      {Planted::fifo, prefix + "not a regular file"},
      {Planted::folder, prefix + "not a regular file"},
      {Planted::link_to_endless_device, prefix + "not a regular file"},
      {Planted::oversized, prefix + "larger than " + std::to_string(scheme::MIMEAPPS_LIST_MAX_BYTES) + " bytes"},
  };
  for (const auto& c : cases) {
    // One byte over the limit, so the oversized case tests the bound itself.
    test_support::plant(mimeapps(), c.what, scheme::MIMEAPPS_LIST_MAX_BYTES + 1);
    EXPECT_EQ(register_in_child(), c.answer) << test_support::describe(c.what);
    // Clears the path for the next case; for a link this removes the link and not its target.
    fs::remove(mimeapps());
  }
}

TEST_F(SchemeRegistration, WhateverIsAtTheEntrysPathIsReplacedNeverWrittenThrough) {
  using test_support::Planted;
  const auto exe = canonical_executable_path().value();
  const auto expected = scheme::desktop_entry("Vorla", "com.vorla.test", "vorla", exe);
  // These same items make registration fail when they stand in for mimeapps.list. The entry holds
  // nothing of the user's to keep, so here they are simply replaced.
  for (auto what : {Planted::fifo, Planted::link_to_endless_device, Planted::oversized}) {
    test_support::plant(entry(), what, scheme::DESKTOP_ENTRY_MAX_BYTES + 1);
    EXPECT_EQ(register_in_child(), "registered") << test_support::describe(what);
    // symlink_status does not follow links, so a link left in place would be seen as a link and
    // not as whatever it points to.
    bool regular = fs::is_regular_file(fs::symlink_status(entry()));
    EXPECT_TRUE(regular) << test_support::describe(what);
    // Reading a fifo or an endless device here would hang the test, so the content is compared
    // only once the file is known to be regular.
    if (regular) {
      EXPECT_EQ(read(entry()), expected) << test_support::describe(what);
    }
    fs::remove(entry());
  }

  // A link planted where the entry goes, pointing at a file of the user's.
  const auto bashrc = dir_.path() / ".bashrc";
  write(bashrc, "alias ls='ls -F'\n");
  // The folder for the link is left from the loop above, which removed only the entry itself.
  fs::create_symlink(bashrc, entry());
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  // Writing through the link would have put the desktop entry into this file.
  EXPECT_EQ(read(bashrc), "alias ls='ls -F'\n");
  EXPECT_FALSE(fs::is_symlink(entry()));
  EXPECT_EQ(read(entry()), expected);
  fs::remove(entry());

  // A folder cannot be replaced: the failure names the entry.
  fs::create_directories(entry());
  // The text after the colon is the system's for EISDIR, which rename gives when a file would take
  // a folder's place.
  EXPECT_EQ(register_in_child(), "cannot replace " + entry().string() + ": Is a directory");
}

// Runs itself again from a copy of this program in a folder whose name is not UTF-8.
TEST_F(SchemeRegistration, AProgramPathThatIsNotUtf8FailsSayingSo) {
  const auto exe = canonical_executable_path().value();
  const std::string folder_name = "bad\xFF";
  // The folder name in the program's own path tells the two runs apart. The first makes the copy
  // and starts it; the copy finds the name, skips this block and does the real check, so it does
  // not start itself again.
  if (exe.find(folder_name) == std::string::npos) {
    const auto copy = dir_.path() / folder_name / "registration_test";
    fs::create_directories(copy.parent_path());
    fs::copy_file(exe, copy);
    const std::string command =
        "'" + copy.string() + "' --gtest_filter=SchemeRegistration.AProgramPathThatIsNotUtf8FailsSayingSo";
    // The copy exits with 0 only if its test passes, so a failure there also fails this run.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  auto registered = register_scheme(OWNER, "vorla");
  ASSERT_FALSE(registered.has_value());
  // The expected text keeps the path up to the odd folder as it is and shows the byte FF as the
  // four characters \xFF.
  EXPECT_EQ(registered.error().message,
            "cannot register the URL scheme vorla: the program's path is not valid UTF-8, which desktop entries "
            "require: " +
                exe.substr(0, exe.find(folder_name)) + "bad\\xFF/registration_test");
  // The path has to be checked before anything is written, so a refusal leaves neither an entry
  // nor a default behind.
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(fs::exists(mimeapps()));
}

TEST_F(SchemeRegistration, AnotherProgramsEditBetweenReadAndReplaceIsKept) {
  write(mimeapps(), "[Default Applications]\ntext/html=firefox.desktop;\n");
  const std::string mime = "x-scheme-handler/vorla", id = "com.vorla.test-vorla.desktop";
  int rounds = 0;
  // The callback gets the text just read, or nullopt if there is no file, and returns the new
  // text. If the file has changed by the time of the replacement, the result is dropped and the
  // callback runs again on fresh text, so it has to be repeatable.
  auto updated = update_file(mimeapps(), scheme::MIMEAPPS_LIST_MAX_BYTES, [&](const std::optional<std::string>& list) {
    // A second program registers its own scheme while this registration is being made.
    if (rounds++ == 0) {
      // This changes the very list that the outer update has already read, which makes the first
      // round's result stale.
      EXPECT_TRUE(register_scheme({"Other", "org.other.app"}, "other").has_value());
    }
    return scheme::with_default_handler(list.value_or(""), mime, id);
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  // The first round's text lacked the other program's line and was discarded; the second round
  // started from a list that held it.
  EXPECT_EQ(rounds, 2);
  const auto list = read(mimeapps());
  EXPECT_EQ(scheme::default_handlers(list, mime), std::vector<std::string>{id});
  EXPECT_EQ(scheme::default_handlers(list, "x-scheme-handler/other"),
            std::vector<std::string>{"org.other.app-other.desktop"});
  EXPECT_EQ(scheme::default_handlers(list, "text/html"), std::vector<std::string>{"firefox.desktop"});

  // A file that changes under every attempt: the update gives up rather than drop an edit.
  int edits = 0;
  auto endless = update_file(mimeapps(), scheme::MIMEAPPS_LIST_MAX_BYTES, [&](const std::optional<std::string>& list) {
    // The edit number makes each text new, so each attempt finds the file changed. Dereferencing
    // the list is allowed because the first half of the test left the file in place.
    EXPECT_TRUE(replace_file(mimeapps(), *list + "# edit " + std::to_string(++edits) + "\n").has_value());
    return scheme::without_default_handler(*list, mime, id);
  });
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "cannot update " + mimeapps().string() + ": other programs kept changing it");
  // The callback runs once per attempt, so the edits count the attempts.
  EXPECT_EQ(edits, UPDATE_ATTEMPTS);
  // The callback asked for our id to be removed. It is still listed, so no attempt's result
  // reached the file.
  EXPECT_EQ(scheme::default_handlers(read(mimeapps()), mime), std::vector<std::string>{id});
}

// The entry as GIO reads and starts it: a path holding what the Exec rules treat specially
// reaches the program intact, with the URL as its only argument.
TEST(DesktopEntryLaunch, AnOddPathStartsThroughGio) {
  test_support::TempDir dir;
  // Puts blanks, a percent sign, a field code, a dollar sign, backticks, quotes and a backslash
  // into one path, so that each escaping rule is needed at once.
  const fs::path folder = dir.path() / "50% off %u $HOME `x` \"q\" back\\slash";
  const fs::path program = folder / "vorla-desktop", out = dir.path() / "argv";
  // The script writes its own path and then each argument on a line of its own, so a URL split in
  // two or an extra argument would show up as another line.
  write(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  const fs::path entry_file = dir.path() / "com.vorla.test-vorla.desktop";
  write(entry_file, scheme::desktop_entry("Vorla", "com.vorla.test", "vorla", program.string()));

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_file.c_str());
  ASSERT_NE(info, nullptr) << "GIO does not take the entry: " << read(entry_file);
  const std::string url = "vorla://auth?code=a%20b";
  // A one-element list on the stack, so there is nothing to free. GList holds non-const pointers,
  // hence the cast.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the process for waitpid below; the callback hands out its id
  // through the data pointer.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, &uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  int status = 0;
  // The output may be read only after the script has ended; before that it could be missing or
  // incomplete.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read(out), program.string() + "\n" + url + "\n");
}

}  // namespace
}  // namespace vorla::platform
