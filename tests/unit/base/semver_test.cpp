/*
 * Tests semantic version parsing, its error codes and two orderings: precedence, which ignores
 * build metadata, and the total order of the comparison operators, which uses it to break ties.
 * Much of the input comes from a JSON corpus that corpus() loads once and the tests share.
 * must_parse() turns text into a Version for the ordering tests, while tests of refused input call
 * Version::parse directly to see the error.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using vorla::semver::compare_precedence;
using vorla::semver::ParseError;
using vorla::semver::Version;

const nlohmann::json& corpus() {
  // Read on first use and kept until the program ends, so the returned reference stays valid. If
  // the file cannot be read, parse throws and the calling test fails.
  static const nlohmann::json doc = [] {
    std::ifstream in(VORLA_TESTDATA_DIR "/semver/comparisons.json");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

Version must_parse(const std::string& text) {
  auto v = Version::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : vorla::semver::message(v.error()));
  // After a failed parse the test is already marked as failed; the default Version merely lets it
  // run on without reading a missing value.
  return v.value_or(Version{});
}

TEST(Semver, ValidityCorpus) {
  const auto& c = corpus().at("validity_corpus");
  for (const auto& text : c.at("valid")) {
    const std::string s = text.get<std::string>();
    auto v = Version::parse(s);
    // These 23 nines are far above the largest 64-bit value, which has 20 digits.
    if (s.starts_with("99999999999999999999999")) {
      // Valid in the grammar, but components are held as unsigned 64-bit numbers; the parser
      // says so rather than wrapping around.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), ParseError::NumberTooLarge);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << s;
    EXPECT_EQ(v->to_string(), s) << "canonical form round-trips";
  }
  for (const auto& text : c.at("invalid")) {
    EXPECT_FALSE(Version::parse(text.get<std::string>()).has_value()) << text;
  }
  for (const auto& text : corpus().at("spec_valid_examples")) {
    EXPECT_TRUE(Version::parse(text.get<std::string>()).has_value()) << text;
  }
}

TEST(Semver, StrictFormsAreRefusedWithTheirReason) {
  // Each text has one defect, so the expected code is unambiguous. 18446744073709551616 is 2^64,
  // one more than fits; the check after the loop shows that 2^64 - 1 is still accepted.
  const std::pair<const char*, ParseError> cases[] = {
      {"", ParseError::Empty},
      {"v1.2.3", ParseError::InvalidCharacter},
      {" 1.2.3", ParseError::InvalidCharacter},
      {"1.2.3 ", ParseError::InvalidCharacter},
      {"1.2", ParseError::MissingComponent},
      {"1..3", ParseError::MissingComponent},
      {"01.2.3", ParseError::LeadingZero},
      {"1.2.3-01", ParseError::LeadingZero},
      {"1.2.3-", ParseError::EmptyIdentifier},
      {"1.2.3+", ParseError::EmptyIdentifier},
      {"1.2.3-a..b", ParseError::EmptyIdentifier},
      {"18446744073709551616.0.0", ParseError::NumberTooLarge},
  };
  for (const auto& [text, error] : cases) {
    auto v = Version::parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error(), error) << text;
  }
  EXPECT_EQ(must_parse("18446744073709551615.0.0").major, 18446744073709551615ULL);
  // Build metadata may keep leading zeros.
  EXPECT_TRUE(Version::parse("1.0.0+001").has_value());
}

TEST(Semver, ParsedComponents) {
  for (const auto& e : corpus().at("valid")) {
    if (!e.at("strict_semver2").get<bool>()) {
      // Loose forms such as a leading "v" are someone else's extension; strictly they fail.
      EXPECT_FALSE(Version::parse(e.at("version").get<std::string>()).has_value());
      continue;
    }
    const Version v = must_parse(e.at("version").get<std::string>());
    EXPECT_EQ(v.major, e.at("major").get<std::uint64_t>());
    EXPECT_EQ(v.minor, e.at("minor").get<std::uint64_t>());
    EXPECT_EQ(v.patch, e.at("patch").get<std::uint64_t>());
    ASSERT_EQ(v.pre_release.size(), e.at("prerelease").size());
    for (std::size_t i = 0; i < v.pre_release.size(); ++i) {
      const auto& want = e.at("prerelease")[i];
      // The corpus writes numeric identifiers as JSON numbers and the rest as strings. Version
      // keeps the text in both cases, so a number is turned back into digits before the
      // comparison.
      EXPECT_EQ(v.pre_release[i].numeric, want.is_number());
      EXPECT_EQ(v.pre_release[i].text,
                want.is_number() ? std::to_string(want.get<std::uint64_t>()) : want.get<std::string>());
    }
    ASSERT_EQ(v.build.size(), e.at("build").size());
    for (std::size_t i = 0; i < v.build.size(); ++i) EXPECT_EQ(v.build[i].text, e.at("build")[i]);
  }
}

TEST(Semver, PrecedenceOrdering) {
  // Checks the pair in both directions, so a comparison that always gives the same answer fails.
  // It also requires operator< to agree, since build metadata may only decide between versions of
  // equal precedence.
  auto expect_less = [](const std::string& lo, const std::string& hi) {
    const Version a = must_parse(lo), b = must_parse(hi);
    EXPECT_TRUE(compare_precedence(a, b) < 0) << lo << " < " << hi;
    EXPECT_TRUE(compare_precedence(b, a) > 0) << hi << " > " << lo;
    EXPECT_TRUE(a < b) << lo << " < " << hi;
  };
  for (const auto& pair : corpus().at("spec_precedence_pairs")) expect_less(pair[0], pair[1]);
  for (const auto& e : corpus().at("lower_higher")) {
    // Pairs with a loose form are left out because must_parse would report them as failures.
    if (e.at("both_strict_semver2").get<bool>()) expect_less(e.at("lower"), e.at("higher"));
  }
  for (const auto& e : corpus().at("equal")) {
    if (!e.at("both_strict_semver2").get<bool>()) continue;  // loose forms do not parse strictly
    EXPECT_TRUE(compare_precedence(must_parse(e.at("a")), must_parse(e.at("b"))) == 0) << e.dump();
  }
  // Numeric identifiers beyond 64 bits still compare by value.
  expect_less("1.0.0-99999999999999999999", "1.0.0-100000000000000000000");
}

TEST(Semver, TotalOrderBreaksTiesOnBuildMetadata) {
  // The update decision uses the total order: equal precedence, then build metadata.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.1.2", "0.1.2+1"},    {"0.1.2+1", "0.1.2+2"},   {"0.1.2+2", "0.1.2+10"},
      {"0.1.2+10", "0.1.2+a"}, {"0.1.2+a", "0.1.2+a.1"}, {"0.1.2-beta.1+z", "0.1.2"},
  };
  // The rows show the rules for build metadata: none sorts before some, numbers compare by value
  // (2 before 10), numbers come before letters, and a shorter list comes before its extension. In
  // the last row the pre-release decides first, so its build metadata does not lift it above
  // 0.1.2.
  for (const auto& [lo, hi] : ascending) {
    EXPECT_TRUE(must_parse(lo) < must_parse(hi)) << lo << " < " << hi;
  }
  // As numbers, 01 and 1 are equal, yet the two versions differ as text. The order must separate
  // them too, or <=> would call equal what == calls different.
  EXPECT_TRUE(must_parse("1.0.0+01") != must_parse("1.0.0+1"));
  EXPECT_TRUE(must_parse("1.0.0+01") <=> must_parse("1.0.0+1") != 0);
}

TEST(Semver, UpdateCases) {
  const Version current = must_parse("0.1.2");
  EXPECT_EQ(current.major, 0u);
  EXPECT_EQ(current.minor, 1u);
  EXPECT_EQ(current.patch, 2u);
  // An offered version must be strictly greater than the current one: the same version and a
  // pre-release of it are not, but a pre-release of the next patch is.
  EXPECT_FALSE(must_parse("0.1.2") > current);
  EXPECT_FALSE(must_parse("0.1.2-beta.1") > current);
  EXPECT_TRUE(must_parse("0.1.3-beta.1") > current);
  EXPECT_TRUE(must_parse("0.2.0") > current);
}

}  // namespace
