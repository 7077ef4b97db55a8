// Scheme registration in a temporary freedesktop setup: the desktop entry and the default in
// mimeapps.list, the user's other lines kept, files left alone when nothing changes, and what
// "registered" answers over stale and foreign entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/scheme_layout.h"
#include "platform/scheme_registration.h"
#include "tests/support/temp_dir.h"

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;

const SchemeOwner OWNER{"Vorla", "com.vorla.test"};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class SchemeRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_.path() / "etc-xdg").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_.path() / "usr-share").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  fs::path entry() const { return dir_.path() / "data/applications/com.vorla.test-vorla.desktop"; }
  fs::path mimeapps() const { return dir_.path() / "config/mimeapps.list"; }
  bool registered() {
    auto answer = is_scheme_registered(OWNER, "vorla");
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer.value_or(false);
  }

  test_support::TempDir dir_;
};

TEST_F(SchemeRegistration, WritesTheEntryAndTheDefaultKeepingTheUsersLines) {
  write(mimeapps(), "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n");
  EXPECT_FALSE(registered());
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());

  auto exe = canonical_executable_path();
  ASSERT_TRUE(exe.has_value());
  auto desktop = read(entry());
  EXPECT_EQ(scheme::entry_value(desktop, "Desktop Entry", "Exec"), "\"" + *exe + "\" %u");
  EXPECT_EQ(scheme::entry_value(desktop, "Desktop Entry", "MimeType"), "x-scheme-handler/vorla;");
  EXPECT_EQ(read(mimeapps()),
            "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n"
            "x-scheme-handler/vorla=com.vorla.test-vorla.desktop;\n");
  EXPECT_TRUE(registered());

  ASSERT_TRUE(unregister_scheme(OWNER, "vorla").has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(read(mimeapps()), "# my settings\n[Default Applications]\ntext/html=firefox.desktop;\n");
  EXPECT_FALSE(registered());
  EXPECT_TRUE(unregister_scheme(OWNER, "vorla").has_value()) << "nothing to remove is no failure";
}

TEST_F(SchemeRegistration, UnchangedFilesAreNotRewritten) {
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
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
  for (const auto& file : fs::directory_iterator(dir_.path() / "config"))
    EXPECT_EQ(file.path().filename(), "mimeapps.list") << "no temporary file is left behind";
}

TEST_F(SchemeRegistration, ReRegistrationTakesOverAStaleEntry) {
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
  write(dir_.path() / "config/test-mimeapps.list", "[Default Applications]\nx-scheme-handler/vorla=missing.desktop;\n");
  EXPECT_TRUE(registered()) << "a handler that is not installed does not count";
  write(dir_.path() / "usr-share/applications/other.desktop", "[Desktop Entry]\nType=Application\nExec=other %u\n");
  write(dir_.path() / "config/test-mimeapps.list", "[Default Applications]\nx-scheme-handler/vorla=other.desktop;\n");
  EXPECT_FALSE(registered());
  fs::remove(dir_.path() / "config/test-mimeapps.list");
  EXPECT_TRUE(registered());
  fs::remove(entry());
  EXPECT_FALSE(registered()) << "the default names an entry that is gone";
}

TEST_F(SchemeRegistration, ASymlinkedListStaysALink) {
  write(dir_.path() / "dotfiles/mimeapps.list", "[Added Associations]\na=b;\n");
  fs::create_directories(mimeapps().parent_path());
  fs::create_symlink(dir_.path() / "dotfiles/mimeapps.list", mimeapps());
  ASSERT_TRUE(register_scheme(OWNER, "vorla").has_value());
  EXPECT_TRUE(fs::is_symlink(mimeapps()));
  EXPECT_NE(read(dir_.path() / "dotfiles/mimeapps.list").find("x-scheme-handler/vorla="), std::string::npos);
}

}  // namespace
}  // namespace vorla::platform
