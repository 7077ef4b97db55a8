#include "base/url_pattern.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

using vorla::url::Url;
using vorla::url_pattern::PatternError;
using vorla::url_pattern::UrlPattern;

UrlPattern must_compile(std::string_view text) {
  auto p = UrlPattern::compile(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message);
  return p ? *p : *UrlPattern::compile("*://*");
}

Url must_parse(const std::string& text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : *Url::parse("about:blank");
}

// Rewrites "\\uXXXX" escapes of unpaired surrogates in JSON text as "\\uFFFD".
std::string without_lone_surrogates(std::string json) {
  auto unit_at = [&](std::size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    return std::stoi(json.substr(i + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') continue;
    const int unit = unit_at(i);
    if (unit < 0) {
      ++i;  // some other escape, such as "\\\\"
      continue;
    }
    const int next = unit_at(i + 6);
    if (unit >= 0xd800 && unit < 0xdc00 && next >= 0xdc00 && next < 0xe000) {
      i += 11;
    } else {
      if (unit >= 0xd800 && unit < 0xe000) json.replace(i + 2, 4, "FFFD");
      i += 5;
    }
  }
  return json;
}

struct MatchCase {
  const char* pattern;
  const char* url;
  bool match;
};

TEST(UrlPattern, AccessTablePatterns) {
  const MatchCase cases[] = {
      // Production origin: any port, path, query and fragment on that host over https.
      {"https://app.vorla.com", "https://app.vorla.com/", true},
      {"https://app.vorla.com", "https://app.vorla.com/desktop/x?y=1#z", true},
      {"https://app.vorla.com", "https://app.vorla.com:8443/desktop", true},
      {"https://app.vorla.com", "https://APP.Vorla.COM/desktop", true},
      {"https://APP.vorla.com", "https://app.vorla.com/", true},
      {"https://app.vorla.com", "https://eu.app.vorla.com/", false},
      {"https://app.vorla.com", "http://app.vorla.com/", false},
      {"https://app.vorla.com", "https://app.vorla.com.evil.example/", false},
      {"https://app.vorla.com", "https://vorla.com/", false},
      {"https://app.vorla.com/", "https://app.vorla.com/any/path", true},  // "/" counts as no path
      // Local development origin: port 3000 exactly.
      {"http://localhost:3000", "http://localhost:3000/desktop?x#y", true},
      {"http://localhost:3000", "http://localhost:3001/", false},
      {"http://localhost:3000", "http://localhost/", false},
      {"http://localhost:3000", "https://localhost:3000/", false},
      {"http://localhost:3000", "http://127.0.0.1:3000/", false},
      // Explicit default port and an explicitly empty port mean the default port only.
      {"https://app.vorla.com:443", "https://app.vorla.com/", true},
      {"https://app.vorla.com:443", "https://app.vorla.com:8443/", false},
      {"https://app.vorla.com:", "https://app.vorla.com:8443/", false},
      {"http://localhost:080", "http://localhost/", true},
      // Wildcards in components.
      {"https://*.vorla.com", "https://eu.app.vorla.com/", true},
      {"https://*.vorla.com", "https://vorla.com/", false},
      {"https://*.Vorla.com", "https://x.vorla.com/", true},
      {"*://app.vorla.com", "http://app.vorla.com/", true},
      {"http*://app.vorla.com", "wss://app.vorla.com/", false},
      {"https://*", "https://anything.example:1/", true},
      {"https://app.vorla.com:*", "https://app.vorla.com:1/", true},
      {"http://localhost:30*", "http://localhost:3001/", true},
      {"https://app.vorla.com/desktop/*", "https://app.vorla.com/desktop/a/b", true},
      {"https://app.vorla.com/desktop/*", "https://app.vorla.com/desktop", false},
      {"https://app.vorla.com/desktop", "https://app.vorla.com/desktop?q", true},
      {"https://app.vorla.com/desktop", "https://app.vorla.com/desktop/", false},
      {"https://app.vorla.com/*?a=*", "https://app.vorla.com/x?a=1", false},  // "*?" is rejected; see errors
      {"https://app.vorla.com/x?a=*", "https://app.vorla.com/x?a=1&b", true},
      {"https://app.vorla.com/x?a=*", "https://app.vorla.com/x?b=1", false},
      {"https://app.vorla.com/x?", "https://app.vorla.com/x?b=1", true},  // empty query: anything
      {"https://app.vorla.com#top", "https://app.vorla.com/p#top", true},
      {"https://app.vorla.com#top", "https://app.vorla.com/p#down", false},
      // Literal parts meet the URL in its canonical form.
      {"https://app.vorla.com/a b", "https://app.vorla.com/a%20b", true},
      {"https://app.vorla.com/a/../b", "https://app.vorla.com/b", true},
      {"https://bücher.example", "https://xn--bcher-kva.example/", true},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    if (!p) {
      EXPECT_FALSE(c.match) << c.pattern << ": " << p.error().message;
      continue;
    }
    EXPECT_EQ(p->matches(must_parse(c.url)), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, OriginMatching) {
  const UrlPattern production = must_compile("https://app.vorla.com");
  const UrlPattern development = must_compile("http://localhost:3000");
  auto origin_of = [](const char* url) { return must_parse(url).origin(); };

  EXPECT_TRUE(production.matches(origin_of("https://app.vorla.com/x")));
  EXPECT_TRUE(production.matches(origin_of("https://app.vorla.com:444/")));
  EXPECT_FALSE(production.matches(origin_of("https://sub.app.vorla.com/")));
  EXPECT_FALSE(production.matches(origin_of("http://app.vorla.com/")));
  EXPECT_TRUE(development.matches(origin_of("http://localhost:3000/")));
  EXPECT_FALSE(development.matches(origin_of("http://localhost:3001/")));
  EXPECT_FALSE(development.matches(origin_of("http://localhost/")));

  EXPECT_FALSE(production.matches(vorla::url::Origin{}));  // opaque
  // An origin says nothing about a path, so a pattern that restricts one never matches it.
  EXPECT_FALSE(must_compile("https://app.vorla.com/desktop").matches(origin_of("https://app.vorla.com/desktop")));
}

TEST(UrlPattern, UnsupportedAndInvalidSyntaxIsAnError) {
  const std::pair<const char*, PatternError::Kind> cases[] = {
      {"https://app.vorla.com/:id", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/(\\d+)", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/{x}?", PatternError::Kind::unsupported_syntax},
      {"https://{sub.}?vorla.com", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/*?a=*", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/*+", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/**", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/a+b", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/x?a?b", PatternError::Kind::unsupported_syntax},
      {"https://app.vorla.com/a\\:b", PatternError::Kind::unsupported_syntax},
      {"https://*?x", PatternError::Kind::unsupported_syntax},
      {"https://user@app.vorla.com", PatternError::Kind::unsupported_syntax},
      {"https://[\\:\\:1]/", PatternError::Kind::unsupported_syntax},
      {"ht_tp://x", PatternError::Kind::invalid_pattern},
      {"mailto:*", PatternError::Kind::unsupported_syntax},
      {"https://b\xc3\xbc*.example", PatternError::Kind::unsupported_syntax},
      {"", PatternError::Kind::invalid_pattern},
      {"/desktop", PatternError::Kind::invalid_pattern},
      {"app.vorla.com/x", PatternError::Kind::invalid_pattern},
      {"1http://x", PatternError::Kind::invalid_pattern},
      {"https://", PatternError::Kind::invalid_pattern},
      {"https://:443", PatternError::Kind::invalid_pattern},
      {"https://app.vorla.com:99999", PatternError::Kind::invalid_pattern},
      {"https://app.vorla.com:8o", PatternError::Kind::invalid_pattern},
      {"https://a b", PatternError::Kind::invalid_pattern},
      {"https://a%b*", PatternError::Kind::invalid_pattern},
  };
  for (const auto& [text, kind] : cases) {
    auto p = UrlPattern::compile(text);
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().kind, kind) << text << ": " << p.error().message;
    if (kind == PatternError::Kind::unsupported_syntax) {
      EXPECT_TRUE(p.error().message.starts_with("unsupported pattern syntax")) << p.error().message;
    }
  }
}

// The shared URL Pattern test data, restricted to what a constructor-string subset can answer:
// - entries built from component dictionaries, base URLs or options are skipped (only
//   constructor strings are built here);
// - entries whose pattern uses groups, modifiers, escapes, user info or has no "//" authority must
//   be refused as unsupported syntax, never compiled into something that matches differently;
// - for the rest, the expected match is adjusted for the two deliberate differences: a port the
//   text does not give matches any port (the data expects the default port), and a path of "/"
//   matches any path.
TEST(UrlPattern, SharedTestDataSubset) {
  std::ifstream in(VORLA_TESTDATA_DIR "/wpt/urlpatterntestdata.json");
  ASSERT_TRUE(in) << "missing test data";
  // The data carries a few lone surrogates (deliberately invalid input); the JSON reader refuses
  // those, so they become U+FFFD, which is just as invalid in a host.
  const auto data = nlohmann::json::parse(without_lone_surrogates({std::istreambuf_iterator<char>(in), {}}));

  int checked = 0, refused = 0;
  for (const auto& entry : data) {
    const auto& pattern = entry.at("pattern");
    if (pattern.size() != 1 || !pattern[0].is_string()) continue;
    const std::string text = pattern[0];
    const auto& expected = entry.at("expected_obj");
    auto compiled = UrlPattern::compile(text);

    if (expected.is_string()) {  // "error": the text is no pattern at all
      EXPECT_FALSE(compiled.has_value()) << text;
      continue;
    }
    const std::size_t slashes = text.find("//");
    const bool named_group =
        slashes != std::string::npos && std::regex_search(text.substr(slashes), std::regex(":[A-Za-z_$]"));
    const bool plain = slashes != std::string::npos && !named_group &&
                       text.find_first_of("(){}\\+@[") == std::string::npos && text.find("*?") == std::string::npos;
    if (!plain || !compiled) {
      // Everything outside the subset is refused as unsupported, and nothing inside it is.
      ASSERT_FALSE(compiled.has_value()) << text << " compiled, but uses syntax outside the subset";
      EXPECT_EQ(compiled.error().kind, PatternError::Kind::unsupported_syntax) << compiled.error().message;
      ++refused;
      continue;
    }

    if (!entry.contains("inputs")) continue;
    const auto& inputs = entry.at("inputs");
    if (inputs.size() != 1 || !inputs[0].is_string()) continue;
    auto url = Url::parse(inputs[0].get<std::string>());
    if (!url) continue;  // an input that is no URL never matches

    bool want = !entry.at("expected_match").is_null();
    const std::string authority = text.substr(text.find("//") + 2);
    const bool gives_port = authority.substr(0, authority.find_first_of("/?#")).find(':') != std::string::npos;
    if (!want && !gives_port && url->port()) want = true;  // the data expects the default port
    const std::string path_part = authority.find('/') == std::string::npos ? "" : authority.substr(authority.find('/'));
    if (!want && path_part.substr(0, path_part.find_first_of("?#")) == "/") want = true;
    EXPECT_EQ(compiled->matches(*url), want) << text << " vs " << inputs[0];
    ++checked;
  }
  EXPECT_GT(checked, 10);
  EXPECT_GT(refused, 20);
}

}  // namespace
