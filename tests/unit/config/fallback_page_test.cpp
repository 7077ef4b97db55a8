// The fallback page as the build writes it, checked element by element.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps line endings as they are in the file. A file that cannot be opened gives an
// empty string, which the test asserts against first.
std::string fallback_page() {
  std::ifstream file(VORLA_FALLBACK_PAGE, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(FallbackPageTest, EveryElementAsDescribed) {
  const std::string page = fallback_page();
  ASSERT_FALSE(page.empty());
  // The page names this address twice, in the refresh tag and in the script, with a delay of 3
  // seconds in both.
  const std::string target = std::string(VORLA_PRODUCTION_BASE_URL) + "/desktop";
  const std::string expected_parts[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<meta charset=\"utf-8\" />",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "<title>Vorla</title>",
      "<meta http-equiv=\"refresh\" content=\"3; url=" + target + "\" />",
      "html,\n      body {\n        height: 100%;\n        margin: 0;\n      }",
      "display: flex;",
      "align-items: center;",
      "justify-content: center;",
      "font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;",
      "background: #0a0a0a;",
      "color: #fafafa;",
      "<body>\n    <p>Loading Vorla&hellip;</p>",
      "window.location.replace(\"" + target + "\");\n      }, 3000);",
  };
  // Each search starts where the last match ended, so the parts must appear in the listed order
  // and one stretch of text cannot satisfy two of them.
  std::size_t position = 0;
  for (const auto& part : expected_parts) {
    auto found = page.find(part, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    position = found + part.size();
  }
  // No placeholder is left, and nothing else is addressed.
  EXPECT_EQ(page.find('@'), std::string::npos);
  // A match runs up to the next double quote, so the whole address is compared, path included.
  std::regex url("https?://[^\"]*");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(it->str(), target);
  }
}

}  // namespace
