/*
 * Exercises the file helpers on real temporary folders: creating a file under a free name, reading
 * a regular file up to a size bound, replacing a file's content and finding the downloads folder.
 * The tests look at the folder afterwards as well as at the returned value, because leaving other
 * files untouched and no extra ones behind is part of what the helpers promise. Tests that need
 * symbolic links, permissions or the XDG settings are built only outside Windows, and the check of
 * file attributes only on it.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include "platform/win32/regular_file.h"
#endif

namespace vorla::platform {
namespace {

// Binary mode keeps line endings as they are, so the text compares byte for byte.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CreateUniqueFile, NumbersTakenNamesAndNeverOpensAnExistingFile) {
  test_support::TempDir folder;
  std::ofstream(folder.path() / "report.csv") << "kept";
  std::ofstream(folder.path() / "report (1).csv") << "kept too";

  // The plain name and number 1 are taken, so the first free number is 2. The number goes before
  // the extension.
  auto first = create_unique_file(folder.path(), "report.csv");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->filename(), "report (2).csv");
  // The first call has already created its file, so the same request now moves on to 3. A caller
  // therefore owns the name it gets, with no gap between choosing and creating it.
  auto second = create_unique_file(folder.path(), "report.csv");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename(), "report (3).csv");
  auto plain = create_unique_file(folder.path(), "README");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->filename(), "README");

  EXPECT_EQ(read(folder.path() / "report.csv"), "kept");
  EXPECT_EQ(read(folder.path() / "report (1).csv"), "kept too");
  EXPECT_EQ(read(*first), "");
}

TEST(CreateUniqueFile, FailsInAFolderThatDoesNotExist) {
  test_support::TempDir folder;
  // The missing folder is not created on the way; the caller gets an error with a text.
  auto created = create_unique_file(folder.path() / "missing", "a.txt");
  ASSERT_FALSE(created.has_value());
  EXPECT_FALSE(created.error().message.empty());
}

TEST(ReadRegularFile, ReadsOnlyARegularFileWithinItsBound) {
  test_support::TempDir folder;
  const auto file = folder.path() / "state.json";
  std::ofstream(file, std::ios::binary) << "12345";
  auto read_with = [](const std::filesystem::path& path, std::size_t bound) {
    return read_regular_file(path, bound, FinalLink::refuse);
  };
  // The bound is inclusive: five bytes pass with a bound of 5 and fail with 4.
  EXPECT_EQ(read_with(file, 5).value(), std::optional<std::string>("12345"));
  // A missing file is a success without content, so a caller can tell a first start from a file
  // that exists but cannot be used.
  EXPECT_EQ(read_with(folder.path() / "missing", 5).value(), std::optional<std::string>());
  auto large = read_with(file, 4);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message, "cannot read " + file.string() + ": larger than 4 bytes");
  auto directory = read_with(folder.path(), 5);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "cannot read " + folder.path().string() + ": not a regular file");

  // The replacement leaves the file alone and nothing else in the folder.
  ASSERT_TRUE(replace_file(file, "67").has_value());
  EXPECT_EQ(read_with(file, 5).value(), std::optional<std::string>("67"));
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) EXPECT_EQ(entry.path(), file);
}

#ifdef _WIN32
// By the attributes of the opened disk file; a reparse point (which Wine cannot make) is refused
// only where the caller refuses links.
TEST(ReadRegularFile, OnWindowsNoFolderDeviceOrRefusedLink) {
  struct Case {
    DWORD attributes;
    FinalLink final_link;
    // Directory and device are refused even when links are followed. The reparse attribute matters
    // only together with FinalLink::refuse, so the same bits give false in one row and true in the
    // next.
    bool regular;
  } cases[] = {
      {FILE_ATTRIBUTE_ARCHIVE, FinalLink::refuse, true},
      {FILE_ATTRIBUTE_NORMAL, FinalLink::follow, true},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, FinalLink::refuse, false},
      {FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, FinalLink::follow, true},
      {FILE_ATTRIBUTE_DIRECTORY, FinalLink::follow, false},
      {FILE_ATTRIBUTE_DEVICE, FinalLink::follow, false},
  };
  for (const Case& each : cases) {
    // The decision is a plain function of the attribute bits and the link choice, so these rows
    // need no such files on disk.
    EXPECT_EQ(win32::regular_attributes(each.attributes, each.final_link), each.regular)
        << "attributes " << each.attributes << ", links "
        << (each.final_link == FinalLink::refuse ? "refused" : "followed");
  }
}
#endif

#ifndef _WIN32
// A link as the last component is read through only where the caller says so; a link earlier in
// the path is an ordinary folder on the way.
TEST(ReadRegularFile, ALinkAsTheLastComponentIsReadThroughOnlyWhereAllowed) {
  test_support::TempDir folder;
  std::filesystem::create_directory(folder.path() / "real");
  std::ofstream(folder.path() / "real" / "state.json", std::ios::binary) << "12345";
  // Two ways to the same file: in the first the link is the last component of the path, in the
  // second it is a folder passed on the way.
  std::filesystem::create_symlink(folder.path() / "real" / "state.json", folder.path() / "link.json");
  std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "via");

  auto refused = read_regular_file(folder.path() / "link.json", 5, FinalLink::refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cannot read " + (folder.path() / "link.json").string() + ": not a regular file");
  EXPECT_EQ(read_regular_file(folder.path() / "link.json", 5, FinalLink::follow).value(),
            std::optional<std::string>("12345"));
  EXPECT_EQ(read_regular_file(folder.path() / "via" / "state.json", 5, FinalLink::refuse).value(),
            std::optional<std::string>("12345"));
}

TEST(CreateUniqueFile, ALinkInTheWayIsNotFollowed) {
  test_support::TempDir folder;
  // The link's target does not exist. A check that followed the link would take the name for free,
  // and the creation would then make "target". The name must count as taken, which gives "a
  // (1).txt".
  std::filesystem::create_symlink(folder.path() / "target", folder.path() / "a.txt");
  auto created = create_unique_file(folder.path(), "a.txt");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->filename(), "a (1).txt");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "target"));
}

TEST(ReplaceFile, KeepsARegularFilesPermissionsAndLeavesNothingBeside) {
  test_support::TempDir folder;
  const auto file = folder.path() / "mimeapps.list";
  std::ofstream(file) << "old";
  // Owner read and write only, a mode that a newly created file would not normally get, so the
  // equality below shows that the replacement took it over from the old file.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(replace_file(file, "new").has_value());
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) EXPECT_EQ(entry.path(), file);
}

TEST(DownloadsFolder, ComesFromTheUserDirsFileOrDefaultsToHomeDownloads) {
  test_support::TempDir home;
  const auto config = home.path() / "config";
  std::filesystem::create_directories(config);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    std::string dirs;  // the user-dirs.dirs text; empty: no file
    std::filesystem::path expected;
  };
  // A path is taken when it is absolute or begins with $HOME, and escaped quotes inside it are
  // resolved. A relative path, a missing closing quote or a longer variable name that merely
  // starts alike falls back to Downloads in the home folder, as does a missing file.
  const std::vector<Case> cases = {
      {"", home.path() / "Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n",
       home.path() / "Fetched"},
      {"XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home.path() / "My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home.path()},
      {"XDG_DOWNLOAD_DIR=\"relative/path\"\n", home.path() / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home.path() / "Downloads"},
      {"XDG_DOWNLOAD_DIRECTORY=\"/elsewhere\"\n", home.path() / "Downloads"},
  };
  for (const auto& c : cases) {
    // The file of the previous case has to go first, or a case without a file would read it.
    std::filesystem::remove(config / "user-dirs.dirs");
    if (!c.dirs.empty()) std::ofstream(config / "user-dirs.dirs") << c.dirs;
    auto folder = downloads_folder();
    ASSERT_TRUE(folder.has_value()) << c.dirs;
    EXPECT_EQ(*folder, c.expected) << c.dirs;
  }
}
#endif

}  // namespace
}  // namespace vorla::platform
