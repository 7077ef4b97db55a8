/*
 * Checks which URLs may be handed to the system's opener and how a process exit code is worded.
 * Each input goes through external_url, which yields either the normalised URL or an error whose
 * message is compared exactly. The exit code cases sit on both sides of the point where the text
 * changes from decimal to hexadecimal.
 */
#include "src/lib/open_external.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::shell {
namespace {

// One input with its outcome; `accepted` decides whether `text` is compared with the value or with
// the error message.
struct UrlCase {
  std::string input;
  bool accepted;
  std::string text;  // the opener's URL, or the rejection
};

TEST(OpenExternal, HandsOnlyTheListedSchemesInNormalisedForm) {
  // Normalising depends on the scheme: http loses its default port 80 and its host is lowercased,
  // while ssh keeps both "Host" and ":22". White space around the input is trimmed, but a blank
  // inside the host is an error.
  const std::vector<UrlCase> cases = {
      {"HTTPS://EXAMPLE.COM", true, "https://example.com/"},
      {"Http://Example.com:80/a?b#c", true, "http://example.com/a?b#c"},
      {"  https://example.com/docs \t\n", true, "https://example.com/docs"},
      {"https:example.com", true, "https://example.com/"},
      {"SSH://git@Host:22/repo", true, "ssh://git@Host:22/repo"},
      {"VSCode://file/home/a.txt", true, "vscode://file/home/a.txt"},
      {"cursor://file/x", true, "cursor://file/x"},
      {"javascript:alert(1)", false, "scheme not allowed: javascript"},
      {"JavaScript:alert(1)", false, "scheme not allowed: javascript"},
      {"file:///etc/passwd", false, "scheme not allowed: file"},
      {"mailto:someone@example.com", false, "scheme not allowed: mailto"},
      {"tel:+15551234", false, "scheme not allowed: tel"},
      {"httpx://example.com", false, "scheme not allowed: httpx"},
      {"", false, "relative URL without a base"},
      {"/settings", false, "relative URL without a base"},
      {"example.com", false, "relative URL without a base"},
      {"https://", false, "empty host"},
      {"https://example.com:99999/", false, "invalid port number"},
      {"https://exa mple.com/", false, "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto result = external_url(c.input);
    if (c.accepted) {
      // The assertion must come before the dereference below, and it ends the whole test at the
      // first wrong outcome, so later rows are then not run.
      ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error().message;
      EXPECT_EQ(*result, c.text) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
      EXPECT_EQ(result.error().message, c.text) << c.input;
    }
  }
}

TEST(OpenExternal, ExitCodesAreDecimalUnlessTheHighBitIsSet) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(137), "exit code: 137");
  // The largest value with the high bit clear; the next one, 0x80000000, is the first to be
  // written in hexadecimal.
  EXPECT_EQ(exit_code_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(exit_code_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(0xffffffffu), "exit code: 0xffffffff");
}

}  // namespace
}  // namespace vorla::shell
