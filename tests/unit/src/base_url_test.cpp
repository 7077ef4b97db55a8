#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "src/lib/base_url.h"

namespace vorla::shell {
namespace {

void set_variable(const char* value) {
#ifdef _WIN32
  _putenv_s("VORLA_DESKTOP_URL", value ? value : "");
#else
  if (value)
    ::setenv("VORLA_DESKTOP_URL", value, 1);
  else
    ::unsetenv("VORLA_DESKTOP_URL");
#endif
}

constexpr const char* PRODUCTION = "https://app.vorla.com";

TEST(DesktopBaseUrl, ResolvesTheEnvironmentValue) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, PRODUCTION},
      {"", PRODUCTION},
      {"   \t ", PRODUCTION},
      {" \t/// ", PRODUCTION},
      {"  http://localhost:3000//  ", "http://localhost:3000"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"https://staging.vorla.test/prefix", "https://staging.vorla.test/prefix"},
      {"\u3000https://x.test/\u00A0", "https://x.test"},  // Unicode white space, not only ASCII
      {"https://x.test/ /", "https://x.test/ "},          // slashes go first, then only trailing slashes
      {"vorla-host", "vorla-host"},                       // not validated here
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(resolve_base_url(value), expected);
  }
}

TEST(DesktopBaseUrl, ReadsTheVariableOnEveryCallAndIgnoresInvalidUnicode) {
  set_variable("http://localhost:3000/");
  EXPECT_EQ(desktop_base_url(), "http://localhost:3000");
#ifndef _WIN32  // Windows environment values are UTF-16; an unpaired surrogate cannot be set from here
  set_variable("http://\xff\xfe.test");
  EXPECT_EQ(desktop_base_url(), PRODUCTION);
#endif
  set_variable(nullptr);
  EXPECT_EQ(desktop_base_url(), PRODUCTION);
}

}  // namespace
}  // namespace vorla::shell
