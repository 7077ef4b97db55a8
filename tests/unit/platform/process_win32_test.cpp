// Starting processes on Windows (run under Wine): exit codes keep all 32 bits, and a program that
// cannot be started gives the system's error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "src/lib/open_external.h"

namespace vorla::platform {
namespace {

Result<uint32_t> cmd_exit(const std::string& code) {
  const std::vector<std::string> arguments = {"/c", "exit " + code};
  return run_and_wait("cmd.exe", arguments);
}

TEST(Win32Process, ExitCodesKeepAllTheirBits) {
  EXPECT_EQ(cmd_exit("0"), 0u);
  EXPECT_EQ(cmd_exit("1"), 1u);
  auto crashed = cmd_exit("-1073741819");
  ASSERT_TRUE(crashed.has_value()) << crashed.error().message;
  EXPECT_EQ(*crashed, 0xC0000005u);
  EXPECT_EQ(shell::exit_code_text(*crashed), "exit code: 0xc0000005");
}

TEST(Win32Process, MissingProgramGivesTheSystemError) {
  auto started = run_and_wait("C:\\vorla-missing\\opener.exe", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().os_code == 2 || started.error().os_code == 3) << started.error().os_code;
  EXPECT_FALSE(started.error().message.empty());
  EXPECT_EQ(started.error().message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vorla::platform
