// The opener as a real process: a stand-in "xdg-open" first on PATH records its arguments and
// exits as the test asks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/lib/open_external.h"
#include "tests/support/temp_dir.h"

namespace vorla::shell {
namespace {

namespace fs = std::filesystem;

// Runs open_external against a shell script that takes the place of the desktop's opener. SetUp
// puts the script first on PATH, and two environment variables tell it where to log and how to
// end. Tests choose the ending with exit_with before they call open_external, then compare the
// error text or read the log through recorded.
class SystemOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    log_ = dir_ / "argv";
    std::ofstream script(dir_ / "xdg-open");
    // printf repeats its format for every operand, so the count and each argument get a line of
    // their own.
    script << "#!/bin/sh\n"
              "printf '%s\\n' \"$#\" \"$@\" > \"$VORLA_TEST_OPENER_LOG\"\n"
              "case \"$VORLA_TEST_OPENER_EXIT\" in\n"
              "  signal) kill -9 $$ ;;\n"
              "  *) exit \"$VORLA_TEST_OPENER_EXIT\" ;;\n"
              "esac\n";
    // Closed before it runs: the text must be flushed, and Linux refuses to execute a file still
    // open for writing.
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    setenv("VORLA_TEST_OPENER_LOG", log_.c_str(), 1);
    exit_with("0");
  }
  void TearDown() override {
    // The environment outlives the fixture and is shared by later tests in the process.
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("VORLA_TEST_OPENER_LOG");
    unsetenv("VORLA_TEST_OPENER_EXIT");
  }
  void exit_with(const char* code) { setenv("VORLA_TEST_OPENER_EXIT", code, 1); }
  // The argument count, then one argument per line.
  std::string recorded() {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test_support::TempDir temp_;
  fs::path dir_;
  fs::path log_;
  std::string saved_path_;
};

TEST_F(SystemOpener, ReceivesTheNormalisedUrlAsItsOnlyArgument) {
  auto opened = open_external("  HTTPS://Example.COM  ");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(recorded(), "1\nhttps://example.com/\n");
}

TEST_F(SystemOpener, NonZeroExitIsTheAnswer) {
  exit_with("1");
  EXPECT_EQ(open_external("https://example.com/").error().message, "system opener exited with status exit code: 1");
  exit_with("255");
  EXPECT_EQ(open_external("vscode://file/x").error().message, "system opener exited with status exit code: 255");
}

TEST_F(SystemOpener, EndByASignalReadsAs128PlusTheSignal) {
  exit_with("signal");
  // SIGKILL is 9, so the shell convention gives 128 + 9 = 137.
  EXPECT_EQ(open_external("https://example.com/").error().message, "system opener exited with status exit code: 137");
}

TEST_F(SystemOpener, RefusedUrlStartsNothing) {
  EXPECT_EQ(open_external("file:///etc/passwd").error().message, "scheme not allowed: file");
  // Only the script creates the log, so its absence shows that no process ran.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(SystemOpener, MissingOpenerGivesTheSystemError) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(open_external("https://example.com/").error().message,
            "failed to start system opener: No such file or directory (os error 2)");
}

TEST_F(SystemOpener, OpenerThatCannotBeExecutedGivesTheSystemError) {
  fs::permissions(dir_ / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  setenv("PATH", dir_.c_str(), 1);
  if (access((dir_ / "xdg-open").c_str(), X_OK) == 0) GTEST_SKIP() << "running with rights that execute anything";
  EXPECT_EQ(open_external("https://example.com/").error().message,
            "failed to start system opener: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vorla::shell
