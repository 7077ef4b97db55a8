#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/glob.h"
#include "base/url.h"

namespace vorla::url_pattern {

struct PatternError {
  enum class Kind : std::uint8_t {
    unsupported_syntax,  // valid in the URL Pattern grammar, but not built here
    invalid_pattern,     // not a usable pattern at all
  };
  Kind kind;
  std::string message;  // user-visible text
};

// A URL pattern built from a constructor string such as "https://app.example.com" or
// "http://localhost:3000/*". The supported subset is
//
//   scheme "://" host [":" port] [path] ["?" query] ["#" fragment]
//
// where any component may use "*" for any run of characters. Named groups, regular expression
// groups, "{...}" groups, modifiers ("?", "+", "*" after a wildcard), escapes and user info are
// reported as unsupported syntax instead of being matched some other way.
//
// A component the text does not give matches anything; so does an empty path (or "/"), an empty
// query and an empty fragment. Host, scheme and port are canonicalised as the URL parser would
// (lower case, default port dropped) and compared exactly.
class UrlPattern {
 public:
  static std::expected<UrlPattern, PatternError> compile(std::string_view text);

  bool matches(const url::Url& url) const;

  // Decides on scheme, host and port alone; only patterns whose path, query and fragment match
  // anything can be decided that way, so a narrower pattern never matches an origin.
  bool matches(const url::Origin& origin) const;

  const std::string& text() const { return text_; }

 private:
  UrlPattern() = default;

  bool origin_parts_match(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) const;

  std::string text_;
  // An empty optional matches anything.
  std::optional<glob::Glob> scheme_, host_, port_, path_, query_, fragment_;
};

}  // namespace vorla::url_pattern
