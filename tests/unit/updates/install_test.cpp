/*
 * Drives install_package from raw package bytes to a started installer, mostly with the hooks of
 * InstallSystem replaced by lambdas that write into one events list, so that the order of
 * clean-up, start and exit can be compared as a whole. The Install fixture gives each test its own
 * directory and a ready update. RealStart derives from it and puts the real launcher back behind
 * the start hook, after which its tests wait for the child process and look at what it left
 * behind. The tests without a fixture pin the pieces the installation relies on: telling the
 * package kind, building the command lines, naming the folder and checking the version in a signed
 * comment.
 */
#include "updates/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "tests/support/temp_dir.h"
#include "tests/unit/updates/zip_writer.h"
#include "updates/verify.h"

namespace vorla::updates {
namespace {

using test_support::make_zip;
using test_support::TempDir;
using test_support::ZipEntry;

// The view's length decides how much is copied, so a zero byte inside a std::string is kept.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PackageKind, ToldByLeadingBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  };
  // The rows sit at the edges of each signature: two bytes are enough for an executable, seven of
  // the eight MSI bytes are not, and a ZIP needs all four of its own. "PK00" counts only with a
  // ZIP signature right behind it, so "PK00PK" alone is turned down.
  const Case cases[] = {
      {"", std::nullopt},
      {"M", std::nullopt},
      {"%PDF-1.7\n%...", std::nullopt},
      {"MZ", PackageKind::Nsis},
      {"MZ\x90\x00\x03", PackageKind::Nsis},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), PackageKind::Msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {std::string("PK\x03\x04", 4), PackageKind::Zip},
      {std::string("PK\x05\x06", 4), PackageKind::Zip},
      {std::string("PK\x07\x08", 4), PackageKind::Zip},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {std::string("PK00PK\x03\x04", 8), PackageKind::Zip},
      {"PK00PK", std::nullopt},
      {std::string("PK\x03", 3), std::nullopt},
  };
  // PrintToString escapes the unprintable bytes, which keeps a failed row readable.
  for (const auto& c : cases) EXPECT_EQ(package_kind(bytes(c.bytes)), c.kind) << testing::PrintToString(c.bytes);
}

TEST(InstallerArguments, NsisCommandLines) {
  const std::vector<std::string> none;
  EXPECT_EQ(nsis_arguments(InstallMode::Passive, none, none).parameters, "/P /R /UPDATE /ARGS");
  EXPECT_EQ(nsis_arguments(InstallMode::Quiet, none, none).parameters, "/S /R /UPDATE /ARGS");
  // BasicUi adds no switch of its own and /R is gone with it, so the line begins at /UPDATE.
  EXPECT_EQ(nsis_arguments(InstallMode::BasicUi, none, none).parameters, "/UPDATE /ARGS");
  // Only the launch arguments are quoted, for the installer's reading (a word with a "/" too).
  const std::vector<std::string> launch{"a/b", R"(C:\my dir\)", "plain"};
  // Extra installer arguments come last and are passed on as given, without quoting.
  const std::vector<std::string> extra{"/D=x"};
  const auto arguments = nsis_arguments(InstallMode::Passive, launch, extra);
  // The backslash before the closing quote is doubled, since a single one would escape that quote.
  // "plain" has neither a space nor a slash and stays bare.
  EXPECT_EQ(arguments.parameters, R"(/P /R /UPDATE /ARGS "a/b" "C:\my dir\\" plain /D=x)");
  // The list form carries the same words without quoting, for a start that hands over separate
  // arguments instead of one line.
  EXPECT_EQ(arguments.arguments,
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "a/b", R"(C:\my dir\)", "plain", "/D=x"}));
}

TEST(InstallerArguments, MsiCommandLines) {
  const std::vector<std::string> none;
  // LAUNCHAPPARGS is written even when there is nothing to pass, and the package path is quoted
  // although it has no space.
  EXPECT_EQ(msi_arguments(InstallMode::Passive, R"(C:\T\Vorla-0.2.0-installer.msi)", none, none).parameters,
            R"(/i "C:\T\Vorla-0.2.0-installer.msi" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")");
  const std::vector<std::string> args{"--name=a b", "x"};
  const std::vector<std::string> extra{"REBOOT=ReallySuppress"};
  // The extra arguments stand before the two properties here, unlike in the NSIS line. The launch
  // arguments are joined with spaces inside one quoted property value, so quotes within it are
  // doubled: --name=a b becomes --name=""a b"".
  EXPECT_EQ(
      msi_arguments(InstallMode::Quiet, "p.msi", args, extra).parameters,
      R"(/i "p.msi" /quiet /promptrestart REBOOT=ReallySuppress AUTOLAUNCHAPP=True LAUNCHAPPARGS="--name=""a b"" x")");
  // Index 2 is the user interface switch, after "/i" and the package path.
  EXPECT_EQ(msi_arguments(InstallMode::BasicUi, "p.msi", none, none).arguments[2], "/qb+");

  struct Case {
    const char* argument;
    const char* escaped;
  };
  // A word with a space is wrapped in doubled quotes, and an empty word becomes just such a pair.
  // When the word begins with a dash and has a "=", only the part after the first "=" is wrapped:
  // -x=1=2 3 gives -x=""1=2 3"". A quote inside a wrapped word turns into four, so the six at the
  // end of the "hi" row are four for the inner quote and two for the wrapping.
  const Case cases[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"--flag=x", "--flag=x"},
      {"--name=a b", R"(--name=""a b"")"},
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {"a b", R"(""a b"")"},
      {"-x=1=2 3", R"(-x=""1=2 3"")"},
      {"no-equals here", R"(""no-equals here"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_msi_property_argument(c.argument), c.escaped) << c.argument;
}

TEST(Download, StatusText) {
  // The backticks are part of the message.
  EXPECT_EQ(download_status(404, platform::http::reason_phrase(404)).error().message,
            "`Download request failed with status: 404 Not Found`");
}

TEST(TemporaryNames, FolderName) {
  auto name = temporary_folder_name("Vorla", "0.2.0");
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("Vorla-0\\.2\\.0-updater-[A-Za-z0-9]{6}"))) << *name;
  // Six places of 62 characters allow about 57 billion suffixes, so two equal names in a row would
  // point to a suffix that is not drawn anew.
  EXPECT_NE(*name, temporary_folder_name("Vorla", "0.2.0").value());
}

// install_package with the operating system replaced by a recorder.
class Install : public ::testing::Test {
 protected:
  // The hooks capture this and read the members when they are called, so a test may change
  // system_root after construction and replace single hooks without setting up the rest.
  Install() {
    std::filesystem::create_directory(temp());
    update.version = "0.2.0";
    update.product_name = "Vorla";
    update.install_mode = InstallMode::Passive;
    // The first launch argument is the program itself. It is not handed on to the installer, which
    // is why this default yields a command line with nothing after /ARGS.
    update.launch_args = {"/opt/vorla/vorla-desktop"};
    update.on_before_exit = [this] { events.push_back("clean-up"); };
    system.temporary_folder = [this] { return Result<std::filesystem::path>(temp()); };
    // The same value answers for whichever variable is asked for; an empty optional stands for one
    // that is not set.
    system.environment = [this](const char*) { return system_root; };
    system.system_folder = [] { return Result<std::filesystem::path>("/system"); };
    // Only records the launch. Reporting success lets install_package go on to the exit hook.
    system.start = [this](const platform::InstallerLaunch& l) -> Result<> {
      events.push_back("start");
      launch = l;
      return {};
    };
    // Unlike a real process exit this returns, so install_package comes back to the test and its
    // result can be checked.
    system.exit = [this](int status) { events.push_back("exit " + std::to_string(status)); };
  }

  // One level below the root, so that a file escaping from this folder into its parent still shows
  // up in tree().
  std::filesystem::path temp() const { return root.path() / "tmp"; }
  // Every path below the test's root, relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
      paths.push_back(std::filesystem::relative(e.path(), root.path()).generic_string());
    // Directory iteration has no fixed order.
    std::ranges::sort(paths);
    return paths;
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. With no
  // folder it returns an empty path instead of calling front() on an empty vector. A test that
  // installs twice without clearing temp() has two folders and cannot use it afterwards.
  std::filesystem::path only_folder() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(temp())) folders.push_back(e.path());
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? std::filesystem::path() : folders.front();
  }

  TempDir root;
  AvailableUpdate update;
  InstallSystem system;
  std::optional<std::string> system_root;
  std::vector<std::string> events;
  // Empty until the recorder has run, and overwritten by each later start, so it describes the
  // latest launch only.
  std::optional<platform::InstallerLaunch> launch;
};

TEST_F(Install, ExecutableIsWrittenThenStartedWithItsSwitchesAndTheProcessEnds) {
  update.launch_args = {"/opt/vorla/vorla-desktop", "a/b"};
  const auto package = bytes("MZ this is the installer");
  ASSERT_TRUE(install_package(package, update, system));
  // Comparing the whole list also rules out a second start, or an exit ahead of the start.
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up", "start", "exit 0"}));
  const auto folder = only_folder();
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("Vorla-0\\.2\\.0-updater-[A-Za-z0-9]{6}")));
  ASSERT_TRUE(launch);
  // The extension comes from the detected kind: the bytes begin with "MZ", hence .exe.
  EXPECT_EQ(launch->file, folder / "Vorla-0.2.0-installer.exe");
  EXPECT_EQ(launch->parameters, "/P /R /UPDATE /ARGS \"a/b\"");
  EXPECT_EQ(launch->arguments, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "a/b"}));
  std::ifstream in(launch->file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ this is the installer");
}

TEST_F(Install, ArgumentsHoldingAQuoteAreLeftOutOfTheRestartWithALineEach) {
  // A quote would end NSIS's quoted token and the rest would become its switches (/D=, /S).
  update.launch_args = {"/opt/vorla/vorla-desktop", "a/b", R"(vorla://auth?code=x" /D=C:\evil)", R"(x" /S y)",
                        "--name=x y"};
  std::vector<std::string> lines;
  system.write_line = [&](const std::string& line) { lines.push_back(line); };
  system_root = R"(C:\Windows)";
  struct Case {
    std::string package;
    std::string parameters;  // after the installer's own
  };
  const Case cases[] = {
      {"MZ installer", R"(/P /R /UPDATE /ARGS "a/b" "--name=x y")"},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), R"(AUTOLAUNCHAPP=True LAUNCHAPPARGS="a/b --name=""x y""")"},
  };
  for (const auto& c : cases) {
    // The sink keeps collecting across both packages, so it is emptied for each row.
    lines.clear();
    ASSERT_TRUE(install_package(bytes(c.package), update, system));
    // Only the end is compared, because the MSI line begins with a path whose folder name is
    // random.
    EXPECT_TRUE(launch->parameters.ends_with(c.parameters)) << launch->parameters;
    const std::string left_out =
        " holds a double quote, which the installer's command line cannot carry; it is left out of the restart";
    // The numbers are positions in launch_args with the program at 0, so 2 and 3 are the third and
    // fourth entries. The line gives the position and does not repeat the argument's text.
    EXPECT_EQ(lines, (std::vector<std::string>{"launch argument 2" + left_out,
                                               "launch argument 3" + left_out}));
  }
}

TEST_F(Install, MsiGoesThroughMsiexecOfTheSystemFolder) {
  // Eight signature bytes followed by four of content.
  const std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12);
  system_root = R"(C:\Windows)";
  ASSERT_TRUE(install_package(bytes(header), update, system));
  const auto installer = only_folder() / "Vorla-0.2.0-installer.msi";
  EXPECT_TRUE(std::filesystem::exists(installer));
  // Compared as text, because this backslash path is built on a system whose own separator is "/".
  EXPECT_EQ(launch->file.string(), R"(C:\Windows\System32\msiexec.exe)");
  EXPECT_EQ(launch->parameters,
            "/i \"" + installer.string() + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");

  // Never a name the shell would look up from the current folder: the system folder instead.
  for (auto root : {std::optional<std::string>(), std::optional<std::string>("Windows"),
                    std::optional<std::string>(R"(\Windows)")}) {
    // An unset value, a relative one and one without a drive all fall back to the system_folder
    // hook. "\Windows" looks absolute but still depends on the current drive.
    system_root = root;
    ASSERT_TRUE(install_package(bytes(header), update, system));
    EXPECT_EQ(launch->file.string(), "/system/msiexec.exe");
  }
  // A network share path is fully qualified, so it is accepted like one with a drive letter.
  system_root = R"(\\server\share)";
  ASSERT_TRUE(install_package(bytes(header), update, system));
  EXPECT_EQ(launch->file.string(), R"(\\server\share\System32\msiexec.exe)");

  system_root.reset();
  system.system_folder = [] { return Result<std::filesystem::path>(fail("no system folder")); };
  // Cleared so that the check below speaks of the failing call alone. It finds no clean-up either:
  // msiexec is looked up before the clean-up runs, so the program can carry on after this error.
  events.clear();
  auto failed = install_package(bytes(header), update, system);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no system folder");
  EXPECT_TRUE(events.empty());
}

TEST_F(Install, ZipStartsTheFirstInstallerOfItsTopLevel) {
  const auto zip = make_zip({{"notes.txt", "Read me"}, {"setup.exe", std::string(5000, 'x'), true}});
  ASSERT_TRUE(install_package(bytes(zip), update, system));
  const auto folder = only_folder();
  EXPECT_EQ(launch->file, folder / "setup.exe");
  EXPECT_EQ(launch->parameters, "/P /R /UPDATE /ARGS");
  // The whole archive is unpacked, not just the installer.
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));

  // The name readme.exe.txt only contains ".exe" and lies in a subfolder, so it is no candidate.
  // Product.msi has no MSI signature in its content, which shows that inside an archive the
  // extension decides the kind.
  const auto msi_zip = make_zip({{"docs/readme.exe.txt", "x"}, {"Product.msi", "msi"}});
  events.clear();
  ASSERT_TRUE(install_package(bytes(msi_zip), update, system));
  EXPECT_EQ(launch->file.string(), "/system/msiexec.exe");
  EXPECT_TRUE(launch->parameters.starts_with("/i \"")) << launch->parameters;
  // The first archive's folder is still in temp(), so only_folder() would fail here; the fixed end
  // of the path is searched for instead.
  EXPECT_NE(launch->parameters.find("Product.msi\" /passive"), std::string::npos) << launch->parameters;
}

TEST_F(Install, FailuresStartNothing) {
  struct Case {
    std::string package;
    std::string text;  // a part of the error's text
    // The format is judged before the temporary folder is made, whereas faults inside an archive
    // are found after that, so those rows leave a folder behind.
    bool folder_created;
  };
  // Sixteen MiB shrink to roughly 16 KB, about ten times beyond the allowed ratio of 100.
  const std::string bomb_data(16 * 1024 * 1024, '\0');  // about 1000:1 deflated
  // Each row breaks one rule. "Setup.EXE" shows that the extension is matched by case, and
  // sub/setup.exe that only the top level is searched. The row with the link also holds a usable
  // setup.exe, so the link alone is the cause of the refusal. The archive cut to 60 bytes has lost
  // the end record through which a ZIP is read. In the last row the two installers are of
  // different kinds and still count as more than one.
  const Case cases[] = {
      {"M", "invalid updater binary format", false},
      {"%PDF-1.7\n", "invalid updater binary format", false},
      {make_zip({{"notes.txt", "only notes"}}), "binary for the current target not found in the archive", true},
      {make_zip({{"Setup.EXE", "wrong case"}, {"sub/setup.exe", "not top level"}}),
       "binary for the current target not found in the archive", true},
      {make_zip({{"../evil.exe", "x"}}), "ZIP entry \"../evil.exe\" refused", true},
      {make_zip({{"/tmp/evil.exe", "x"}}), "ZIP entry \"/tmp/evil.exe\" refused: absolute name", true},
      {make_zip({{"..\\evil.exe", "x"}}), "backslash in the name", true},
      {make_zip({{"C:/evil.exe", "x"}}), "drive letter or \":\" in the name", true},
      {make_zip({{"link", "../../outside", false, true}, {"setup.exe", "x"}}), "symbolic links are not extracted",
       true},
      {make_zip({{"setup.exe", "x"}}).substr(0, 60), "invalid ZIP archive", true},
      {make_zip({{"setup.exe", bomb_data, true}}), "it would unpack to more than 100 times its size", true},
      {make_zip({{"setup.exe", "x"}, {"notes.txt", "n"}, {"Product.msi", "y"}}),
       "the archive holds more than one installer", true},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty folder, otherwise the checks on the tree and on is_empty would
    // see what earlier rows left.
    std::filesystem::remove_all(temp());
    std::filesystem::create_directory(temp());
    events.clear();
    auto installed = install_package(bytes(c.package), update, system);
    ASSERT_FALSE(installed) << c.package.substr(0, 40);
    EXPECT_NE(installed.error().message.find(c.text), std::string::npos) << installed.error().message;
    EXPECT_TRUE(events.empty()) << installed.error().message;
    // Nothing outside the one new folder in the temporary folder.
    for (const auto& path : tree()) {
      // tree() starts at the root, so "tmp" itself is in the list.
      EXPECT_TRUE(path == "tmp" || path.starts_with("tmp/Vorla-0.2.0-updater-")) << path;
      // This also covers the new folder: a refused entry is not written under a changed name there
      // either.
      EXPECT_EQ(path.find("evil"), std::string::npos) << path;
    }
    EXPECT_EQ(std::filesystem::is_empty(temp()), !c.folder_created) << installed.error().message;
  }
  // Two installers of one kind are refused as well. The pattern takes the names in either order.
  auto two = install_package(bytes(make_zip({{"a.exe", "x"}, {"b.exe", "y"}})), update, system);
  ASSERT_FALSE(two);
  EXPECT_TRUE(std::regex_match(
      two.error().message, std::regex(R"(the archive holds more than one installer: "(a|b)\.exe" and "(a|b)\.exe")")))
      << two.error().message;
  EXPECT_EQ(invalid_package().error().message, "invalid updater binary format");
  EXPECT_EQ(no_installer_in_archive().error().message, "binary for the current target not found in the archive");
}

TEST_F(Install, UnwritableTemporaryFolderIsAnIoError) {
  // The parent folder "missing" does not exist, so creating the update's folder fails with the
  // system's own error. That happens before the clean-up, as the empty events show.
  system.temporary_folder = [this] { return Result<std::filesystem::path>(root.path() / "missing" / "tmp"); };
  auto installed = install_package(bytes("MZ"), update, system);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "No such file or directory");
  EXPECT_NE(installed.error().os_code, 0);
  EXPECT_TRUE(events.empty());
}

// The application's end, as App orders it against the installer's start: a flag under a lock.
TEST_F(Install, NothingStartsOnceTheProgramHasBegunToEnd) {
  std::mutex mutex;
  bool ending = false;
  // The work runs with the lock held, so the flag cannot change between the check and the start.
  // Returning false means that the work was not run.
  update.unless_ending = [&](const std::function<void()>& work) {
    std::lock_guard lock(mutex);
    if (ending) return false;
    work();
    return true;
  };
  // The last window closes while the clean-up (or anything before it) runs.
  update.on_before_exit = [&] {
    events.push_back("clean-up");
    // The mutex is not recursive, so this relies on the clean-up being called outside
    // unless_ending; called from inside the work, it would lock the same mutex twice.
    std::lock_guard lock(mutex);
    ending = true;
  };
  auto installed = install_package(bytes("MZ installer"), update, system);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "the program is ending; the installer was not started");
  // No exit is requested either: the program is already on its way out.
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up"}));

  ending = false;
  events.clear();
  // The new clean-up leaves the flag alone. The guard stays in place, so this run shows that it
  // lets a normal installation through.
  update.on_before_exit = [&] { events.push_back("clean-up"); };
  ASSERT_TRUE(install_package(bytes("MZ installer"), update, system));
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up", "start", "exit 0"}));
}

// The clean-up let go of the single-instance guard: the program must not run on without it.
TEST_F(Install, AStartThatFailsAfterTheCleanUpEndsTheProgramAfterOneLine) {
  system.start = [this](const platform::InstallerLaunch&) -> Result<> {
    events.push_back("start");
    return fail("Permission denied", 13);
  };
  std::vector<std::string> lines;
  system.write_line = [&](const std::string& line) { lines.push_back(line); };
  (void)install_package(bytes("MZ installer"), update, system);
  // The exit status is 0 even though the start failed; the error is told through write_line
  // instead.
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up", "start", "exit 0"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"failed to install 0.2.0: Permission denied"}));
}

// A file that cannot be opened gives an empty string, so callers that need content have to check
// for it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The installation with the real start: what ran, and what is left in the temporary folder.
class RealStart : public Install {
 protected:
  // The base constructor has already set the other hooks. The exit hook stays a recorder, which
  // keeps the test process alive to wait for the installer.
  RealStart() {
    system.start = [this](const platform::InstallerLaunch& l) -> Result<> {
      events.push_back("start");
      // This is the moment between extraction and start, where a test can interfere with the files
      // on disk. An unset function is skipped.
      if (before_start) before_start(l);
      return platform::start_installer(l);
    };
    system.write_line = [this](const std::string& line) { lines.push_back(line); };
  }
  // The installer's exit status, once it has ended: it is this process's only child.
  int wait_for_installer() {
    int status = 0;
    // Asking for -1 takes whichever child ends first, so a test that forks one of its own must
    // collect it before calling this.
    if (waitpid(-1, &status, 0) <= 0) return -1;
    // An installer killed by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Looks for the name pattern instead of an empty folder, because a test may put files of its own
  // into temp().
  bool folder_left() const {
    for (const auto& e : std::filesystem::directory_iterator(temp()))
      if (is_temporary_folder_name(e.path().filename().string(), "Vorla")) return true;
    return false;
  }

  std::function<void(const platform::InstallerLaunch&)> before_start;
  std::vector<std::string> lines;
  // Lies outside temp(), so it outlasts the removal of the installer's folder. It is built from
  // root, which the base class has set up by then.
  const std::filesystem::path marker = root.path() / "ran";
};

// With a umask that lets everyone write, another user renames a file of its own over the verified
// installer between its extraction and its start: the verified one runs all the same.
TEST_F(RealStart, AnotherUserCannotSwapTheVerifiedInstaller) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t OTHER = 65534;
  // The way there is open to the other user, as /tmp is.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  // With the sticky bit others may add files here but not rename or delete those of another owner.
  std::filesystem::permissions(temp(), std::filesystem::perms(01777));
  const auto script = [&](std::string_view word) {
    return "#!/bin/sh\necho " + std::string(word) + " \"$@\" > '" + marker.string() + "'\n";
  };
  const auto own = temp() / "own.exe";
  // Starts as true, so the test also fails if the hook is not called at all.
  bool swapped = true;
  before_start = [&](const platform::InstallerLaunch& l) {
    // A child process does this because giving up root cannot be undone in the test process
    // itself.
    const pid_t pid = fork();
    if (pid == 0) {
      // The group goes first, since after setuid the process no longer has the right to change it.
      // Status 2 counts as swapped below, so a failed change of user cannot pass for a successful
      // test.
      if (setgid(OTHER) != 0 || setuid(OTHER) != 0) _exit(2);
      // The temporary stream is closed at the end of this statement, so the script is complete
      // before it is renamed.
      std::ofstream(own) << script("swapped");
      chmod(own.c_str(), 0777);
      // Renaming over a file takes write permission on its folder, not on the file. The second
      // attempt tries to add a file to the same folder.
      const bool renamed = rename(own.c_str(), l.file.c_str()) == 0;
      const bool added = std::ofstream(l.file.parent_path() / "added").good();
      // _exit leaves without running the exit handlers and buffer flushes inherited from the test
      // runner.
      _exit(renamed || added ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    swapped = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  };
  // A umask of 0 takes no bits away, so files and folders get just the modes the code asks for.
  const mode_t umask_before = umask(0);
  const auto installed =
      install_package(bytes(make_zip({{"notes.txt", "n"}, {"setup.exe", script("verified")}})), update, system);
  // Restored before the first ASSERT, which would otherwise return with the umask still changed.
  umask(umask_before);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_FALSE(swapped);
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up", "start", "exit 0"}));
  // lines.front() is evaluated only if the check fails, and then there is a line to show.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(wait_for_installer(), 0);
  EXPECT_EQ(read_file(marker), "verified /P /R /UPDATE /ARGS\n");
  EXPECT_FALSE(folder_left());
}

// A binary needs no descriptor after its exec, a script's interpreter does: both run. One that
// cannot run is reported, and its folder goes at the next start.
TEST_F(RealStart, BinariesAndScriptsRunFromTheirDescriptor) {
  update.launch_args = {"/opt/vorla/vorla-desktop", "a b"};
  // printf repeats its format for each argument, so the bars mark where words end: "a b|" proves
  // that the space did not split the argument.
  const auto script = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() + "'\n";
  ASSERT_TRUE(install_package(bytes(make_zip({{"setup.exe", script}})), update, system));
  EXPECT_EQ(wait_for_installer(), 0);
  EXPECT_EQ(read_file(marker), "/P|/R|/UPDATE|/ARGS|a b|");
  EXPECT_FALSE(folder_left());

  // A real executable that ignores its arguments and exits with 0.
  const auto binary = read_file("/bin/true");
  ASSERT_FALSE(binary.empty());
  ASSERT_TRUE(install_package(bytes(make_zip({{"setup.exe", binary, true}})), update, system));
  EXPECT_EQ(wait_for_installer(), 0);
  EXPECT_FALSE(folder_left());
  EXPECT_TRUE(lines.empty()) << lines.front();

  events.clear();
  // The two leading bytes pass the format check, but the system cannot execute the file, so the
  // failure shows only at the start, after the clean-up.
  ASSERT_TRUE(install_package(bytes("MZ no program for this system"), update, system));
  EXPECT_EQ(events, (std::vector<std::string>{"clean-up", "start", "exit 0"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"failed to install 0.2.0: Exec format error"}));
  EXPECT_TRUE(folder_left());
  remove_leftover_folders("Vorla", system);
  EXPECT_FALSE(folder_left());
}

// Only this user's own private folders of that name go; links in them are removed, not followed.
TEST_F(Install, LeftoverFoldersGoAtTheNextStart) {
  const auto outside = root.path() / "outside";
  std::ofstream(outside) << "kept";
  // Each folder holds a link to a file outside it and one to the test's root. Following either
  // during removal would destroy "outside" or the whole tree. The mode is set last, after the
  // content is in place.
  const auto make = [&](const char* name, std::filesystem::perms mode) {
    const auto folder = temp() / name;
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "setup.exe") << "x";
    std::filesystem::create_symlink(outside, folder / "link");
    std::filesystem::create_directory_symlink(root.path(), folder / "folder-link");
    std::filesystem::permissions(folder, mode);
    return folder;
  };
  const auto owner_only = std::filesystem::perms(0700);
  // The first two must go; the second shows that a version may contain hyphens. The others each
  // miss one condition: mode 0755 is not private, the product differs, the suffix has five
  // characters, or it holds a "!".
  make("Vorla-0.2.0-updater-abc123", owner_only);
  make("Vorla-1.0.0-rc.1-updater-XYZ789", owner_only);
  make("Vorla-0.2.0-updater-open12", std::filesystem::perms(0755));
  make("Other-0.2.0-updater-abc123", owner_only);
  make("Vorla-0.2.0-updater-abc12", owner_only);
  make("Vorla-0.2.0-updater-abc12!", owner_only);
  // This name and mode would qualify, so the owner alone saves the folder. Giving a folder away
  // needs root.
  if (geteuid() == 0) chown(make("Vorla-0.2.0-updater-others", owner_only).c_str(), 65534, 65534);
  remove_leftover_folders("Vorla", system);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp())) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  std::vector<std::string> expected{"Other-0.2.0-updater-abc123", "Vorla-0.2.0-updater-abc12",
                                    "Vorla-0.2.0-updater-abc12!", "Vorla-0.2.0-updater-open12"};
  // Appending keeps the list sorted, because "others" comes after "open12".
  if (geteuid() == 0) expected.push_back("Vorla-0.2.0-updater-others");
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_file(outside), "kept");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "tmp" / "Other-0.2.0-updater-abc123" / "sub" / "setup.exe"));
}

TEST(SignedVersion, ATrustedCommentNamingAnotherVersionIsRefused) {
  struct Case {
    const char* comment;
    const char* offered;
    bool accepted;
  };
  // Fields are separated by tabs or spaces, and a comment without a version field is accepted. A
  // leading "v" is ignored, but build metadata has to match. With two version fields one mismatch
  // is enough to refuse, even when the other fits. An empty or shortened version counts as a
  // mismatch.
  const Case cases[] = {
      {"timestamp:1765000000\tfile:Vorla-0.2.0-setup.exe", "0.2.0", true},  // names none
      {"timestamp:1765000000\tfile:Vorla-0.2.0-setup.exe\thashed", "0.2.0", true},
      {"", "0.2.0", true},
      {"timestamp:1765000000\tfile:setup.exe\tversion:0.2.0", "0.2.0", true},
      {"version:v0.2.0 file:setup.exe", "0.2.0", true},
      {"version:0.2.0-rc.1+build.7", "0.2.0-rc.1+build.7", true},
      {"myversion:0.1.0\tfile:version:0.1.0.exe", "0.2.0", true},  // "version:" begins no field
      {"timestamp:1765000000\tfile:setup.exe\tversion:0.1.0", "0.2.0", false},
      {"version:0.1.0 version:0.2.0", "0.2.0", false},
      {"version:0.2.0+build.1", "0.2.0", false},
      {"version:0.2", "0.2.0", false},
      {"version:", "0.2.0", false},
  };
  for (const auto& c : cases) {
    auto checked = check_signed_version(c.comment, c.offered);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.comment;
  }
  EXPECT_EQ(check_signed_version("version:0.1.0", "0.2.0").error().message,
            "the signed package is for version 0.1.0, not 0.2.0");
  // What the server signed is quoted short and escaped.
  const auto long_one = check_signed_version("version:" + std::string(5000, '9') + "\x1b[2J", "0.2.0");
  ASSERT_FALSE(long_one);
  // The bound covers the whole message, although the signed text alone has more than 5000
  // characters.
  EXPECT_LT(long_one.error().message.size(), 200u);
}

}  // namespace
}  // namespace vorla::updates
