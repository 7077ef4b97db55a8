/*
 * Compiles a URL pattern string into up to six globs, one per URL component, and tests parsed URLs
 * or origins against them. compile cuts the text at its separators from left to right, refuses
 * syntax outside the subset, and brings each component into the form the URL parser writes before
 * a glob is built from it. Matching is therefore plain glob comparison with what the URL's
 * accessors return. A component that accepts anything leaves its optional empty, and both matches
 * overloads skip it; they share one helper for scheme, host and port.
 */
#include "base/url_pattern.h"

#include <charconv>

namespace vorla::url_pattern {

namespace {

using Kind = PatternError::Kind;

// Literal path, query and fragment text is appended to this origin just to get it through
// Url::parse; the origin itself never ends up in a pattern.
constexpr std::string_view DUMMY_ORIGIN = "https://dummy.invalid";

PatternError unsupported(std::string_view what, std::string_view text) {
  return {Kind::unsupported_syntax,
          "unsupported pattern syntax: " + std::string(what) + " in \"" + std::string(text) + "\""};
}

PatternError invalid(std::string_view what, std::string_view text) {
  return {Kind::invalid_pattern, "invalid URL pattern \"" + std::string(text) + "\": " + std::string(what)};
}

// Plain comparisons do not depend on the C locale and are defined for negative char values, which
// std::isalpha is not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// Names the first piece of URL Pattern syntax in a component that this subset does not build.
// ":" only counts where it cannot be the host/port or scheme separator, which the caller strips.
std::optional<std::string_view> find_unsupported(std::string_view component) {
  // The first hit decides the message, so "/:id(x)" is reported as a named group, not as a regular
  // expression group.
  for (std::size_t i = 0; i < component.size(); ++i) {
    switch (component[i]) {
      case '(':
      case ')':
        return "regular expression group";
      case '{':
      case '}':
        return "group";
      case ':':
        return "named group";
      case '\\':
        return "escape";
      case '+':
      case '?':
        return "modifier";
      case '*':
        // A lone "*" is the supported wildcard; a second one right behind it is a modifier.
        // "/a*b*" passes, "/a**" does not.
        if (i + 1 < component.size() && component[i + 1] == '*') return "modifier";
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Canonicalises the literal runs between wildcards the way the URL parser writes that component,
// so that a pattern and a parsed URL meet in the same form.
template <typename Canonicalise>
std::expected<std::string, PatternError> canonicalise_pieces(std::string_view component, std::string_view text,
                                                             Canonicalise canonicalise) {
  std::string out;
  for (;;) {
    // For "/a b*c" the pieces "/a b" and "c" are canonicalised separately and give "/a%20b*c"; the
    // "*" itself never goes through the parser.
    const std::size_t star = component.find('*');
    const std::string_view piece = component.substr(0, star);
    // A wildcard at either end of the component leaves an empty piece, which adds nothing.
    if (!piece.empty()) {
      auto done = canonicalise(piece);
      if (!done) return std::unexpected(invalid(url::message(done.error()), text));
      out += *done;
    }
    if (star == std::string_view::npos) return out;
    out += '*';
    component.remove_prefix(star + 1);
  }
}

std::expected<std::string, url::ParseError> canonical_path_piece(std::string_view piece) {
  // A run that does not start with "/" is given a throw-away segment so that it stays relative.
  const bool leading_slash = piece.starts_with('/');
  auto url = url::Url::parse(std::string(DUMMY_ORIGIN) + (leading_slash ? "" : "/-") + std::string(piece));
  if (!url) return std::unexpected(url.error());
  std::string_view path = url->pathname();
  // Takes off the "/-" added above: "b c" was parsed as "/-b c", came back as "/-b%20c", and
  // leaves "b%20c".
  if (!leading_slash) path.remove_prefix(2);
  return std::string(path);
}

// The dummy origin is https, so the piece is encoded by the query rules for special schemes, where
// "'" becomes "%27".
std::expected<std::string, url::ParseError> canonical_query_piece(std::string_view piece) {
  auto url = url::Url::parse(std::string(DUMMY_ORIGIN) + "/?" + std::string(piece));
  if (!url) return std::unexpected(url.error());
  return std::string(url->query().value_or(""));
}

std::expected<std::string, url::ParseError> canonical_fragment_piece(std::string_view piece) {
  auto url = url::Url::parse(std::string(DUMMY_ORIGIN) + "/#" + std::string(piece));
  if (!url) return std::unexpected(url.error());
  return std::string(url->fragment().value_or(""));
}

bool is_forbidden_host_char(char c) {
  constexpr std::string_view forbidden = " #/:<>?@[\\]^|%";
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass for
  // control characters.
  return static_cast<unsigned char>(c) < 0x21 || c == 0x7f || forbidden.find(c) != std::string_view::npos;
}

// A host with a wildcard is only checked and lower-cased, since the whole name is not known; a
// literal host goes through the URL parser and takes whatever form the parser gives it.
std::expected<std::string, PatternError> canonical_host(std::string_view host, std::string_view scheme,
                                                        bool scheme_literal, std::string_view text) {
  // compile cuts the host at the first ":", so "[::1]" arrives here as just "[". Without this test
  // it would be reported as invalid instead of unsupported.
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
    return std::unexpected(unsupported("IPv6 host (it needs escapes)", text));
  if (auto what = find_unsupported(host)) return std::unexpected(unsupported(*what, text));

  if (host.find('*') != std::string_view::npos) {
    for (char c : host) {
      if (static_cast<unsigned char>(c) >= 0x80)
        return std::unexpected(unsupported("non-ASCII host text beside a wildcard", text));
      if (c != '*' && is_forbidden_host_char(c)) return std::unexpected(invalid("forbidden host character", text));
    }
    // Lower-casing ASCII letters is enough, because the loop above has refused all other text.
    return lower(host);
  }
  if (host.empty()) return std::string();

  // A wildcard scheme still means web hosts here, so the host is read as a special URL's host.
  const std::string scheme_for_host = scheme_literal ? std::string(scheme) : std::string("https");
  auto url = url::Url::parse(scheme_for_host + "://" + std::string(host) + "/");
  if (!url) return std::unexpected(invalid(url::message(url.error()), text));
  return std::string(url->hostname());
}

std::expected<std::string, PatternError> canonical_port(std::string_view port, std::string_view scheme,
                                                        bool scheme_literal, std::string_view text) {
  // Stars pass this check, so "30*" is a legal port and stays a glob over the decimal digits.
  for (char c : port)
    if (!is_ascii_digit(c) && c != '*') return std::unexpected(invalid("port must be digits", text));
  if (port.empty() || port.find('*') != std::string_view::npos) {
    if (auto what = find_unsupported(port)) return std::unexpected(unsupported(*what, text));
    return std::string(port);
  }
  // Going through a number drops leading zeros: "0080" gives "80". The range is tested after each
  // digit, so a long run of digits fails before value can overflow.
  unsigned long value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::unexpected(invalid("port out of range", text));
  }
  // Under https, "443" becomes "", which is what an absent port is compared as. A wildcard scheme
  // has no single default, so its number is kept.
  if (scheme_literal && default_port(scheme) == value) return std::string();
  return std::to_string(value);
}

}  // namespace

std::expected<UrlPattern, PatternError> UrlPattern::compile(std::string_view text) {
  // The views cut out below point into the caller's text, which has to stay alive until compile
  // returns; text_ is a copy.
  UrlPattern p;
  p.text_ = std::string(text);

  // scheme ":"
  const std::size_t colon = text.find(':');
  const std::string_view scheme_text = text.substr(0, colon);
  // The first ":" has to end the scheme. A "/" or "#" in front of it, as in "/a:b", shows that it
  // belongs to a later component.
  if (colon == std::string_view::npos || colon == 0 || scheme_text.find_first_of("/#") != std::string_view::npos)
    return std::unexpected(invalid("a pattern must begin with a scheme", text));
  if (auto what = find_unsupported(scheme_text)) return std::unexpected(unsupported(*what, text));
  for (std::size_t i = 0; i < scheme_text.size(); ++i) {
    const char c = scheme_text[i];
    // "+" is missing from this list because find_unsupported has already reported it as a
    // modifier.
    const bool ok = c == '*' || is_ascii_alpha(c) || (i > 0 && (is_ascii_digit(c) || c == '-' || c == '.'));
    if (!ok) return std::unexpected(invalid("invalid scheme", text));
  }
  const std::string scheme = lower(scheme_text);
  // A literal scheme is the one the host is parsed under and whose default port is dropped;
  // "http*" does not count as literal.
  const bool scheme_literal = scheme.find('*') == std::string::npos;

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected(unsupported("a pattern without \"//\" and a host", text));
  rest.remove_prefix(2);

  // A "?" right after a wildcard is that wildcard's modifier, not the start of the query.
  auto split_at = [&](std::string_view s, std::string_view stops) -> std::expected<std::size_t, PatternError> {
    const std::size_t at = s.find_first_of(stops);
    if (at != std::string_view::npos && s[at] == '?' && at > 0 && s[at - 1] == '*')
      return std::unexpected(unsupported("modifier", text));
    return at;
  };

  // host [":" port]
  auto authority_end = split_at(rest, "/?#");
  if (!authority_end) return std::unexpected(authority_end.error());
  const std::string_view authority = rest.substr(0, *authority_end);
  // rest keeps its leading "/", "?" or "#", which the path split below relies on.
  rest = *authority_end == std::string_view::npos ? std::string_view() : rest.substr(*authority_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(unsupported("user info", text));
  const std::size_t port_colon = authority.find(':');
  const std::string_view host_text = authority.substr(0, port_colon);

  // path ["?" query] ["#" fragment]
  auto path_end = split_at(rest, "?#");
  if (!path_end) return std::unexpected(path_end.error());
  const std::string_view path_text = rest.substr(0, *path_end);
  std::optional<std::string_view> query_text, fragment_text;
  if (*path_end != std::string_view::npos) {
    std::string_view tail = rest.substr(*path_end);
    const std::size_t hash = tail.find('#');
    // hash counts from the "?", so the query has hash - 1 characters: in "?a=1#x" hash is 4 and
    // the query is "a=1". A "?" behind the "#" belongs to the fragment.
    if (tail.starts_with('?')) query_text = tail.substr(1, hash == std::string_view::npos ? hash : hash - 1);
    if (hash != std::string_view::npos) fragment_text = tail.substr(hash + 1);
  }

  if (scheme != "*") p.scheme_.emplace(scheme);

  auto host = canonical_host(host_text, scheme, scheme_literal, text);
  if (!host) return std::unexpected(host.error());
  // With file, a non-special scheme or a wildcard scheme, an empty host is kept as a glob of the
  // empty text, so it stands for an empty host and not for any host.
  if (host->empty() && scheme_literal && is_special(scheme) && scheme != "file")
    return std::unexpected(invalid("empty host", text));
  if (*host != "*") p.host_.emplace(*host);

  // Without a ":" port_ stays unset and any port matches. "host:443" under https instead sets
  // port_ to the empty text, which demands the default port.
  if (port_colon != std::string_view::npos) {
    auto port = canonical_port(authority.substr(port_colon + 1), scheme, scheme_literal, text);
    if (!port) return std::unexpected(port.error());
    if (*port != "*") p.port_.emplace(*port);
  }

  // Empty components (and the root path) stay unrestricted, like components not written at all.
  struct Tail {
    std::optional<std::string_view> component;
    std::expected<std::string, url::ParseError> (*canonicalise)(std::string_view);
    // Points into p, which therefore has to stay in place until the loop below is done.
    std::optional<glob::Glob>* slot;
  };
  const Tail tails[] = {
      {path_text == "/" ? std::string_view() : path_text, canonical_path_piece, &p.path_},
      {query_text, canonical_query_piece, &p.query_},
      {fragment_text, canonical_fragment_piece, &p.fragment_},
  };
  for (const Tail& t : tails) {
    if (!t.component || t.component->empty()) continue;
    if (auto what = find_unsupported(*t.component)) return std::unexpected(unsupported(*what, text));
    auto canonical = canonicalise_pieces(*t.component, text, t.canonicalise);
    if (!canonical) return std::unexpected(canonical.error());
    if (*canonical != "*") t.slot->emplace(*canonical);
  }
  return p;
}

bool UrlPattern::origin_parts_match(std::string_view scheme, std::string_view host,
                                    std::optional<std::uint16_t> port) const {
  if (scheme_ && !scheme_->matches(scheme)) return false;
  if (host_ && !host_->matches(host)) return false;
  if (port_) {
    // A uint16_t has at most five digits, so to_chars always has room.
    char buffer[8];
    // Stays empty when there is no port, which the empty text from canonical_port matches.
    std::string_view port_text;
    if (port) {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, *port).ptr;
      port_text = std::string_view(buffer, static_cast<std::size_t>(end - buffer));
    }
    if (!port_->matches(port_text)) return false;
  }
  return true;
}

bool UrlPattern::matches(const url::Url& url) const {
  if (!origin_parts_match(url.scheme(), url.hostname(), url.port())) return false;
  if (path_ && !path_->matches(url.pathname())) return false;
  // The glob sees an absent query and an empty one as the same text.
  if (query_ && !query_->matches(url.query().value_or(""))) return false;
  if (fragment_ && !fragment_->matches(url.fragment().value_or(""))) return false;
  return true;
}

bool UrlPattern::matches(const url::Origin& origin) const {
  if (origin.opaque || path_ || query_ || fragment_) return false;
  return origin_parts_match(origin.scheme, origin.host, origin.port);
}

}  // namespace vorla::url_pattern
