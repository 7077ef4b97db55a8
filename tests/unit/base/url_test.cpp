#include "base/url.h"

#include <gtest/gtest.h>

#include "base/url_internal.h"

namespace vorla::url {
namespace {

struct FailureCase {
  const char* input;
  const char* base;
  const char* text;
};

TEST(Url, EachFailureHasItsText) {
  const FailureCase cases[] = {
      {"", nullptr, "relative URL without a base"},
      {"example.com/path", nullptr, "relative URL without a base"},
      {"//example.com", nullptr, "relative URL without a base"},
      {"http://", nullptr, "empty host"},
      {"https://user@/", nullptr, "empty host"},
      {"sc://:1/", nullptr, "empty host"},
      {"http://example.com:65536/", nullptr, "invalid port number"},
      {"http://example.com:8a/", nullptr, "invalid port number"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://0x100000000/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"sc://[::1]x/", nullptr, "invalid IPv6 address"},
      {"http://exa mple.com/", nullptr, "invalid domain character"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"http://ex%25ample.com/", nullptr, "invalid domain character"},
      {"sc://a|b/", nullptr, "invalid domain character"},
      {"http://\xC2\xAD/", nullptr, "invalid international domain name"},  // maps to nothing
      {"http://xn--tešla.com/", nullptr, "invalid international domain name"},
      {"http://%FF.com/", nullptr, "invalid international domain name"},
      {"page", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<Url> base;
    if (c.base) base = *Url::parse(c.base);
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(message(url.error()), c.text);
  }
}

TEST(Url, LengthLimitIsCheckedOnInputAndOutput) {
  const std::string input = "https://example.com/" + std::string(80, 'a');
  EXPECT_TRUE(detail::parse_with_limit(input, nullptr, input.size()).has_value());
  const auto too_long = detail::parse_with_limit(input, nullptr, input.size() - 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(message(too_long.error()), "URLs more than 4 GB are not supported");
  // Percent-encoding can make the serialization outgrow the input.
  const std::string spaces = "https://example.com/" + std::string(40, ' ') + "x";
  ASSERT_FALSE(detail::parse_with_limit(spaces, nullptr, spaces.size() + 40).has_value());
  EXPECT_TRUE(detail::parse_with_limit(spaces, nullptr, spaces.size() + 80).has_value());
}

TEST(Url, Components) {
  const auto url = Url::parse("  HTTPS://User:Pa%20ss@EXAMPLE.com:8443/a/./b/../c?q=1#frag\t");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@example.com:8443/a/c?q=1#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->host_kind(), HostKind::domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
}

TEST(Url, NullAndEmptyQueryAndFragmentDiffer) {
  const auto empty = *Url::parse("https://example.com/?#");
  EXPECT_EQ(empty.query(), "");
  EXPECT_EQ(empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  const auto none = *Url::parse("https://example.com/");
  EXPECT_EQ(none.query(), std::nullopt);
  EXPECT_EQ(none.fragment(), std::nullopt);
}

TEST(Url, HostKinds) {
  const std::pair<const char*, HostKind> cases[] = {
      {"http://example.com/", HostKind::domain},
      {"http://0x7f.1/", HostKind::ipv4},
      {"http://[::1]/", HostKind::ipv6},
      {"vorla://auth?code=1", HostKind::opaque},
      {"file:///etc/hosts", HostKind::empty},
      {"sc:///x", HostKind::empty},
      {"mailto:a@b", HostKind::none},
  };
  for (const auto& [input, kind] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Url::parse(input)->host_kind(), kind);
  }
  EXPECT_EQ(Url::parse("http://0x7f.1/")->hostname(), "127.0.0.1");
  EXPECT_EQ(Url::parse("http://[0:0::1]/")->hostname(), "[::1]");
  EXPECT_TRUE(Url::parse("mailto:a@b")->has_opaque_path());
}

TEST(Url, DeepLinkKeepsHostCase) {
  const auto url = *Url::parse("VORLA://Auth/x?code=abc");
  EXPECT_EQ(url.scheme(), "vorla");
  EXPECT_EQ(url.hostname(), "Auth");
  EXPECT_EQ(url.pathname(), "/x");
}

TEST(Url, Origins) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Example.com:443/x", "https://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"ws://[::1]:81/", "ws://[::1]:81"},
      {"blob:https://app.example.com/uuid", "https://app.example.com"},
      {"blob:ftp://host/path", "null"},
      {"file:///tmp/x", "null"},
      {"vorla://auth?code=1", "null"},
  };
  for (const auto& [input, origin] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(Url::parse(input)->origin().serialize(), origin);
  }
  const Origin o = Url::parse("https://example.com:8443/")->origin();
  EXPECT_FALSE(o.opaque);
  EXPECT_EQ(o.scheme, "https");
  EXPECT_EQ(o.host, "example.com");
  EXPECT_EQ(o.port, 8443);
}

TEST(Url, SetQueryKeepsFragmentAndStaysParseable) {
  auto url = *Url::parse("https://example.com/p?old#frag");
  url.set_query("a=1");
  EXPECT_EQ(url.href(), "https://example.com/p?a=1#frag");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "https://example.com/p#frag");
  EXPECT_EQ(url.fragment(), "frag");
  // A stray "#" is encoded rather than starting a fragment.
  url.set_query("x#y");
  EXPECT_EQ(url.href(), "https://example.com/p?x%23y#frag");
  EXPECT_EQ(Url::parse(url.href())->href(), url.href());
}

TEST(Url, InvalidUtf8IsEncodedAsReplacementCharacter) {
  EXPECT_EQ(Url::parse("https://example.com/\xFF\xC3?\xE2\x82")->href(),
            "https://example.com/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
}

}  // namespace
}  // namespace vorla::url
