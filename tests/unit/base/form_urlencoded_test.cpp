/*
 * Checks that form-encoded pairs survive serializing and parsing, that the serialized text has the
 * exact expected escapes, and that malformed input is still parsed. The last test appends pairs to
 * whole URLs and compares the resulting href.
 */
#include "base/form_urlencoded.h"

#include <gtest/gtest.h>

namespace vorla::form_urlencoded {
namespace {

TEST(FormUrlencoded, RoundTrips) {
  // The pairs put the format's own delimiters, empty names and values, and multi-byte UTF-8 where
  // a missing escape would change the parsed result.
  const Pairs cases[] = {
      {{"code", "a&b=c+d e"}},
      {{"name with space", "caf\xC3\xA9 \xE2\x82\xAC"}, {"", ""}, {"=", "&"}},
      {{"callbackUrl", "/desktop-auth?c=00ff"}},
      {{"*-._", "!'()~%"}},
  };
  for (const Pairs& pairs : cases) {
    const std::string text = serialize(pairs);
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text), pairs);
  }
}

TEST(FormUrlencoded, SerializesLikeTheUrlStandard) {
  EXPECT_EQ(serialize({{"a b", "1+2&3=4"}}), "a+b=1%2B2%263%3D4");
  EXPECT_EQ(serialize({{"p", "/x?y=z"}}), "p=%2Fx%3Fy%3Dz");
  EXPECT_EQ(serialize({{"k", "*-._~!'()\xC3\xA9"}}), "k=*-._%7E%21%27%28%29%C3%A9");
  EXPECT_EQ(serialize({{"a", ""}, {"", "b"}}), "a=&=b");
}

TEST(FormUrlencoded, ParsesLeniently) {
  // The empty piece between "&&" yields no pair, "b" gets an empty value, and "c=x=y" splits at
  // its first "=" only. Incomplete or non-hex escapes stay as written.
  EXPECT_EQ(parse("a=1&&b&c=x=y&=z&%zz=%4"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "z"}, {"%zz", "%4"}}));
  EXPECT_EQ(parse("q=a+b%20c%2B"), (Pairs{{"q", "a b c+"}}));
  // 0xC3 opens a two-byte UTF-8 sequence that never finishes, so it decodes to U+FFFD, the bytes
  // EF BF BD.
  EXPECT_EQ(parse("x=%C3"), (Pairs{{"x", "\xEF\xBF\xBD"}}));
}

struct AppendCase {
  const char* base;
  Pairs pairs;
  std::string href;
};

TEST(FormUrlencoded, AppendsToExistingQuery) {
  const std::string verifier(64, 'f');
  // The bases have no query, a filled one and an empty one. Only the filled one needs "&" before
  // the new pairs, and in the last the pairs go before "#top".
  const AppendCase cases[] = {
      {"https://app.vorla.com/login",
       {{"callbackUrl", "/desktop-auth?c=" + verifier}},
       "https://app.vorla.com/login?callbackUrl=%2Fdesktop-auth%3Fc%3D" + verifier},
      {"https://app.vorla.com/api/desktop-auth/session?tenant=x",
       {{"code", "a b&c"}, {"verifier", "00"}},
       "https://app.vorla.com/api/desktop-auth/session?tenant=x&code=a+b%26c&verifier=00"},
      {"https://app.vorla.com/login?#top", {{"code", ""}}, "https://app.vorla.com/login?code=#top"},
  };
  for (const auto& c : cases) {
    auto url = *url::Url::parse(c.base);
    append_to_query(url, c.pairs);
    EXPECT_EQ(url.href(), c.href);
    // Parsing the result again must not change it, so the appended text needs no further escaping.
    EXPECT_EQ(url::Url::parse(url.href())->href(), url.href());
  }
}

}  // namespace
}  // namespace vorla::form_urlencoded
