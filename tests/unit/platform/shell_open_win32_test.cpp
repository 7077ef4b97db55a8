// The Windows shell's failures (run under Wine): an item that does not exist gives the system's
// text. (A failing ShellExecuteExW without flags shows the system's own error dialog, which would
// block a headless run, so its failure path is not exercised here.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell_open.h"

namespace vorla::platform {
namespace {

TEST(Win32ShellOpen, RevealOfAMissingItemGivesTheSystemText) {
  const std::vector<std::string> paths = {"C:\\vorla-missing\\nothing.txt"};
  auto shown = reveal_items_in_dir(paths);
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().message.starts_with("C:\\vorla-missing\\nothing.txt: ")) << shown.error().message;
  EXPECT_GT(shown.error().message.size(), paths[0].size() + 2);
}

}  // namespace
}  // namespace vorla::platform
