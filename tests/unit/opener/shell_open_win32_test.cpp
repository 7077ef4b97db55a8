// The Windows shell's failures (run under Wine): a target that does not exist gives the
// system's text, and nothing is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell_open.h"

namespace vorla::platform {
namespace {

TEST(Win32ShellOpen, MissingTargetsGiveTheSystemText) {
  auto opened = open_with_default_handler("C:\\vorla-missing\\nothing.vorla-test");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());

  const std::vector<std::string> paths = {"C:\\vorla-missing\\nothing.txt"};
  auto shown = reveal_items_in_dir(paths);
  ASSERT_FALSE(shown.has_value());
  EXPECT_TRUE(shown.error().starts_with("C:\\vorla-missing\\nothing.txt: ")) << shown.error();
}

}  // namespace
}  // namespace vorla::platform
