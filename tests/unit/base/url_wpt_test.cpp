// The web-platform-tests URL, IDNA and urlencoded data, case by case.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "base/form_urlencoded.h"
#include "base/idna.h"
#include "base/url.h"
#include "tests/unit/base/idna_version_differences.h"
#include "tests/unit/base/wpt_data.h"

namespace vorla::url {
namespace {

using nlohmann::json;

std::string port_text(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }

std::string idna_text() {
  const idna::Implementation i = idna::implementation();
  return std::string(i.name) + (i.unicode_major ? " (Unicode " + std::to_string(i.unicode_major) + ")" : "");
}

// Transitional processing differs from non-transitional only on the deviation characters; a case
// depends on it when one of them reaches domain to ASCII.
bool depends_on_nontransitional(const json& t) {
  const std::string text = t["input"].get<std::string>() + (t["base"].is_string() ? t["base"].get<std::string>() : "");
  constexpr std::string_view DEVIATIONS[] = {"\u00DF", "\u03C2", "\u200C", "\u200D"};
  return std::ranges::any_of(DEVIATIONS, [&](std::string_view d) { return text.find(d) != std::string::npos; }) &&
         (t.value("failure", false) || t["hostname"].get<std::string>().find("xn--") != std::string::npos);
}

TEST(UrlWpt, UrlTestData) {
  const json cases = testing::load_wpt("urltestdata.json");
  const bool nontransitional = idna::implementation().nontransitional;
  int run = 0, skipped = 0;
  for (const json& t : cases) {
    if (!t.is_object()) continue;  // comments
    ++run;
    const std::string input = t["input"];
    if (!nontransitional && depends_on_nontransitional(t)) {
      ++skipped;
      std::cout << "skipped, needs non-transitional IDNA that " << idna_text() << " lacks: " << input << "\n";
      continue;
    }
    SCOPED_TRACE("input: " + input + (t["base"].is_string() ? "  base: " + t["base"].get<std::string>() : ""));
    std::optional<Url> base;
    if (t["base"].is_string()) {
      auto b = Url::parse(t["base"].get<std::string>());
      if (!b) {
        ADD_FAILURE() << "base fails: " << message(b.error());
        continue;
      }
      base = std::move(*b);
    }
    const auto url = Url::parse(input, base ? &*base : nullptr);
    if (t.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "got " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << message(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), t["href"]);
    EXPECT_EQ(url->protocol(), t["protocol"]);
    EXPECT_EQ(url->username(), t["username"]);
    EXPECT_EQ(url->password(), t["password"]);
    EXPECT_EQ(url->host(), t["host"]);
    EXPECT_EQ(url->hostname(), t["hostname"]);
    EXPECT_EQ(port_text(*url), t["port"]);
    EXPECT_EQ(url->pathname(), t["pathname"]);
    EXPECT_EQ(url->search(), t["search"]);
    EXPECT_EQ(url->hash(), t["hash"]);
    if (t.contains("origin")) {
      EXPECT_EQ(url->origin().serialize(), t["origin"]);
    }
    // The serialization is a fixed point of parsing.
    auto again = Url::parse(url->href());
    EXPECT_EQ(again ? again->href() : "failure", url->href());
  }
  EXPECT_EQ(run, 891);
  std::cout << "urltestdata.json: " << run - skipped << " of " << run << " cases checked, " << skipped
            << " skipped, IDNA by " << idna_text() << "\n";
}

// Domain to ASCII is checked through the whole host parser, as these files are written for the
// URL API. An empty input is skipped: it cannot reach the host parser as a host.
int check_idna_file(const std::string& name) {
  const bool older_table = testing::has_older_uts46_table();
  int checked = 0, skipped = 0;
  for (const json& t : testing::load_wpt(name)) {
    if (!t.is_object()) continue;
    const std::string input = t["input"];
    if (input.empty()) continue;
    if (older_table &&
        std::ranges::find(testing::IDNA_VERSION_DIFFERENCES, input) != std::end(testing::IDNA_VERSION_DIFFERENCES)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input: " + input);
    ++checked;
    const auto url = Url::parse("https://" + input + "/x");
    if (t["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "got " << url->href();
    } else {
      EXPECT_EQ(url ? url->hostname() : message(url.error()), t["output"]);
    }
  }
  std::cout << name << ": " << checked << " checked, " << skipped << " skipped for the Unicode version of "
            << idna_text() << "\n";
  return checked;
}

// These files are written for UTS #46 non-transitional processing; IdnToAscii differs on many.
class UrlWptIdna : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!idna::implementation().nontransitional)
      GTEST_SKIP() << "IDNA by " << idna_text() << ", which does not implement UTS #46 non-transitional processing";
  }
};

TEST_F(UrlWptIdna, ToAscii) { EXPECT_GT(check_idna_file("toascii.json"), 75); }

TEST_F(UrlWptIdna, IdnaTestV2) { EXPECT_GT(check_idna_file("IdnaTestV2.json"), 2500); }

TEST(UrlWpt, UrlencodedParserData) {
  const json cases = testing::load_wpt("urlencoded-parser-data.json");
  for (const json& t : cases) {
    if (!t.is_object()) continue;
    const std::string input = t["input"];
    SCOPED_TRACE("input: " + input);
    form_urlencoded::Pairs expected;
    for (const json& pair : t["output"]) expected.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(form_urlencoded::parse(input), expected);
  }
}

}  // namespace
}  // namespace vorla::url
