// Scheme registration in Wine's registry, read back with the system's own `reg query`: the values
// under HKCU\Software\Classes, the registration check through HKEY_CLASSES_ROOT over a stale or
// missing command, and unregistration.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/scheme_layout.h"
#include "platform/scheme_registration.h"

namespace vorla::platform {
namespace {

const SchemeOwner OWNER{"Vorla", "com.vorla.test"};
// Each test's set-up and tear-down deletes this scheme's whole tree, so the name must not be one
// that a real program registers.
constexpr const char* SCHEME = "vorla-wine-test";

// Runs `reg` and returns its output, or nothing when it fails.
std::optional<std::string> reg(const std::string& arguments) {
  FILE* pipe = _popen(("reg " + arguments + " 2>NUL").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // The command's exit status decides the result: `reg query` on a missing key ends non-zero and
  // gives nullopt, which the tests read as absence.
  int status = _pclose(pipe);
  if (status != 0) return std::nullopt;
  return output;
}

// The data of one REG_SZ value in `reg query` output ("    name    REG_SZ    data").
std::optional<std::string> value_of(const std::string& output, const std::string& name) {
  // The four leading spaces and the type anchor the name: "Protocol" alone does not match the "URL
  // Protocol" line, where a single space precedes it.
  std::size_t at = output.find("    " + name + "    REG_SZ");
  if (at == std::string::npos) return std::nullopt;
  // Skips the indent, the name, the gap and the six letters of REG_SZ: for "(Default)" that is 4 +
  // 9 + 4 + 6 = 23 characters past `at`.
  std::size_t start = at + 4 + name.size() + 4 + 6;
  start = output.find_first_not_of(' ', start);
  std::size_t end = output.find_first_of("\r\n", start);
  // Must come before substr, which throws when the start is npos. Empty data followed by a line
  // end gives start == end instead, and so an empty string too.
  if (start == std::string::npos) return std::string();
  return output.substr(start, end - start);
}

class WineSchemeRegistration : public ::testing::Test {
 protected:
  // Clears what an interrupted run may have left. The result is ignored because the key is usually
  // absent, and /f keeps `reg` from waiting for a confirmation.
  void SetUp() override { reg(std::string("delete HKCU\\Software\\Classes\\") + SCHEME + " /f"); }
  void TearDown() override { reg(std::string("delete HKCU\\Software\\Classes\\") + SCHEME + " /f"); }
  std::string key(const std::string& below = "") { return std::string("HKCU\\Software\\Classes\\") + SCHEME + below; }
};

TEST_F(WineSchemeRegistration, WritesTheLayoutUnderTheCurrentUser) {
  auto exe = canonical_executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_FALSE(exe->starts_with("\\\\?\\")) << *exe;
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;

  ASSERT_TRUE(register_scheme(OWNER, SCHEME).has_value());
  auto root = reg("query " + key());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(value_of(*root, "(Default)"), "URL:com.vorla.test protocol") << *root;
  // An empty value must be present: a missing one would give nullopt, which is not equal to "".
  EXPECT_EQ(value_of(*root, "URL Protocol"), "") << *root;
  auto icon = reg("query " + key("\\DefaultIcon") + " /ve");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(value_of(*icon, "(Default)"), *exe + ",0") << *icon;
  auto command = reg("query " + key("\\shell\\open\\command") + " /ve");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(value_of(*command, "(Default)"), "\"" + *exe + "\" \"%1\"") << *command;
}

TEST_F(WineSchemeRegistration, RegisteredOnlyWithThisExecutablesCommand) {
  auto missing = is_scheme_registered(OWNER, SCHEME);
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(*missing);

  // An older registration points at another executable.
  ASSERT_TRUE(
      reg("add " + key("\\shell\\open\\command") + " /ve /t REG_SZ /d \"\\\"C:\\old\\vorla.exe\\\" \\\"%1\\\"\" /f"));
  // The command key now exists but names another executable, so the check has to compare the
  // command's data, not just find the key.
  auto stale = is_scheme_registered(OWNER, SCHEME);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);

  // Registers over the stale command without unregistering first, so this also covers replacing
  // it.
  ASSERT_TRUE(register_scheme(OWNER, SCHEME).has_value());
  auto fresh = is_scheme_registered(OWNER, SCHEME);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(*fresh);

  // Removes only the command key; the scheme's root key stays.
  ASSERT_TRUE(reg("delete " + key("\\shell\\open\\command") + " /f"));
  auto without_command = is_scheme_registered(OWNER, SCHEME);
  ASSERT_TRUE(without_command.has_value()) << "a missing command key is no error";
  EXPECT_FALSE(*without_command);
}

TEST_F(WineSchemeRegistration, UnregisteringRemovesTheTree) {
  ASSERT_TRUE(register_scheme(OWNER, SCHEME).has_value());
  ASSERT_TRUE(unregister_scheme(OWNER, SCHEME).has_value());
  EXPECT_FALSE(reg("query " + key()).has_value());
  EXPECT_TRUE(unregister_scheme(OWNER, SCHEME).has_value()) << "nothing to remove is no failure";
}

}  // namespace
}  // namespace vorla::platform
