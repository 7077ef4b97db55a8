/*
 * Tests rfc3339::parse, the conversion to Unix seconds and rfc3339::format. Two tests take their
 * inputs from stored data files and count them, so that a changed file or filter is noticed. The
 * others use literal texts to fix the parsed fields, the formatted form, the calendar limits and
 * the wording of one error.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vorla {
namespace {

TEST(Rfc3339, JsonSchemaTestSuiteCases) {
  std::ifstream file(VORLA_TESTDATA_DIR "/rfc3339/jsonschema-draft2020-12-date-time.json");
  ASSERT_TRUE(file) << "missing test data";
  int checked = 0;
  for (const auto& group : nlohmann::json::parse(file)) {
    for (const auto& test : group.at("tests")) {
      // Entries whose data is not a string have no text to parse, so they are left out of the
      // count of 27 below.
      if (!test.at("data").is_string()) continue;
      const auto text = test.at("data").get<std::string>();
      const auto parsed = rfc3339::parse(text);
      EXPECT_EQ(parsed.has_value(), test.at("valid").get<bool>())
          << test.at("description").get<std::string>() << ": " << text
          << (parsed ? "" : " -> " + parsed.error().message);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 27);
}

TEST(Rfc3339, SectionFiveEightExamples) {
  std::ifstream file(VORLA_TESTDATA_DIR "/rfc3339/rfc3339-section-5.8.txt");
  ASSERT_TRUE(file) << "missing test data";
  std::vector<std::string> examples;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string word;
    // Picks out lines whose first word looks like a date-time. The length test comes first because
    // it makes indexes 4 and 10 valid; 19 characters reach the end of the seconds, so more than 19
    // means something follows them.
    if (words >> word && word.size() > 19 && word[4] == '-' && word[10] == 'T') {
      examples.push_back(word);
    }
  }
  ASSERT_EQ(examples.size(), 5u);
  for (const auto& text : examples) {
    EXPECT_TRUE(rfc3339::parse(text)) << text;
  }
  // The RFC's own equivalences: the same instant in two offsets.
  EXPECT_EQ(rfc3339::parse("1996-12-19T16:39:57-08:00")->unix_seconds(),
            rfc3339::parse("1996-12-20T00:39:57Z")->unix_seconds());
  EXPECT_EQ(rfc3339::parse("1990-12-31T23:59:60Z")->unix_seconds(),
            rfc3339::parse("1990-12-31T15:59:60-08:00")->unix_seconds());
}

TEST(Rfc3339, FieldsAndOffset) {
  const auto t = rfc3339::parse("1937-01-01T12:00:27.87+00:20").value();
  EXPECT_EQ(t.year, 1937);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 0);
  EXPECT_EQ(t.second, 27);
  // The fraction is scaled to nine digits: ".87" becomes 870000000.
  EXPECT_EQ(t.nanosecond, 870000000u);
  EXPECT_EQ(t.offset_minutes, 20);
  EXPECT_FALSE(t.unknown_local_offset);
  EXPECT_EQ(rfc3339::format(t), "1937-01-01T12:00:27.87+00:20");

  EXPECT_EQ(rfc3339::parse("1970-01-01T00:00:00Z")->unix_seconds(), 0);
  // Lowercase "t" and "z" are accepted, and the half second does not count in the whole seconds.
  // Formatting writes the letters in upper case and drops trailing zeros, so ".500" comes back as
  // ".5".
  EXPECT_EQ(rfc3339::parse("2026-12-16t06:45:27.5z")->unix_seconds(), 1797403527);
  EXPECT_EQ(rfc3339::format(*rfc3339::parse("2026-12-16t06:45:27.500z")), "2026-12-16T06:45:27.5Z");
  // "-00:00" means that the local offset is unknown. The flag keeps it apart from "Z", so format
  // can write it back unchanged.
  const auto unknown = rfc3339::parse("2020-01-01T00:00:00-00:00").value();
  EXPECT_TRUE(unknown.unknown_local_offset);
  EXPECT_EQ(rfc3339::format(unknown), "2020-01-01T00:00:00-00:00");
  // Year 0 is valid and lies 719528 days before 1970, hence the negative count.
  EXPECT_EQ(rfc3339::parse("0000-01-01T00:00:00Z")->unix_seconds(), -62167219200);
}

TEST(Rfc3339, CalendarAndGrammarLimits) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Second 60 is judged in UTC: 00:59:60+01:00 is 23:59:60 UTC and passes, while 23:59:60+01:00 is
  // 22:59:60 UTC and fails.
  const Case cases[] = {
      {"2024-02-29T00:00:00Z", true},   // divisible by 4
      {"2023-02-29T00:00:00Z", false},  // not a leap year
      {"1900-02-29T00:00:00Z", false},  // century
      {"2000-02-29T00:00:00Z", true},   // divisible by 400
      {"2021-04-31T00:00:00Z", false},
      {"2021-04-30T00:00:00Z", true},
      {"2021-00-10T00:00:00Z", false},
      {"2021-13-10T00:00:00Z", false},
      {"2021-12-00T00:00:00Z", false},
      {"2021-12-32T00:00:00Z", false},
      {"2016-12-31T23:59:60Z", true},
      {"2017-01-01T00:59:60+01:00", true},  // 23:59:60 UTC
      {"2016-12-31T23:59:60+01:00", false},
      {"2020-01-01", false},            // a bare date
      {"2020-01-01T10:00:00", false},   // no offset
      {"2020-01-01 10:00:00Z", false},  // a space for "T"
      {"2020-01-01T10:00Z", false},
      {"2020-01-01T10:00:00.Z", false},
      {"2020-01-01T10:00:00,5Z", false},
      {"2020-01-01T10:00:00+0100", false},
      {"2020-01-01T10:00:00+23:59", true},
      {"2020-01-01T10:00:00+1:00", false},
      {"2020-01-01T10:00:00ZZ", false},
      {" 2020-01-01T10:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339::parse(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(rfc3339::parse("2020-01-01").error().message,
            "invalid RFC 3339 date-time \"2020-01-01\": expected \"T\" after the date");
}

}  // namespace
}  // namespace vorla
