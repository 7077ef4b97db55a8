/*
 * Parses version text into its numbers and identifier lists, writes it back, and orders versions.
 * Version::parse cuts the text at the first "+" and then at the first "-" before it, and checks
 * the core, the pre-release and the build in that order, so the earliest bad part decides the
 * error. The numeric flag that parse_identifiers stores on each identifier later steers
 * compare_identifier. Both orderings share compare_lists, and the operator adds the build list
 * only when precedence ties.
 */
#include "base/semver.h"

#include <charconv>

namespace vorla::semver {

std::string_view message(ParseError error) {
  switch (error) {
    case ParseError::Empty:
      return "empty version text";
    case ParseError::MissingComponent:
      return "expected MAJOR.MINOR.PATCH";
    case ParseError::LeadingZero:
      return "numeric component with a leading zero";
    case ParseError::NumberTooLarge:
      return "version number too large";
    case ParseError::EmptyIdentifier:
      return "empty pre-release or build identifier";
    case ParseError::InvalidCharacter:
      return "invalid character in version";
  }
  return "invalid version";
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// The digit check comes before the leading-zero check, so "0x" is an invalid character and "01" a
// leading zero. Empty text, as in "1..3", counts as a missing component.
std::expected<std::uint64_t, ParseError> parse_number(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseError::MissingComponent);
  for (char c : text)
    if (!is_digit(c)) return std::unexpected(ParseError::InvalidCharacter);
  if (text.size() > 1 && text[0] == '0') return std::unexpected(ParseError::LeadingZero);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values above 18446744073709551615 do not fit 64 bits and are refused rather than wrapped.
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseError::NumberTooLarge);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(ParseError::InvalidCharacter);
  return value;
}

// Empty text fails on the first pass, so "1.0.0-" and "1.0.0+" are errors, as is a leading,
// trailing or doubled dot.
std::expected<std::vector<Identifier>, ParseError> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<Identifier> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::unexpected(ParseError::EmptyIdentifier);
    bool numeric = true;
    for (char c : part) {
      if (!is_ident_char(c)) return std::unexpected(ParseError::InvalidCharacter);
      numeric = numeric && is_digit(c);
    }
    // Build metadata may keep leading zeros; a numeric pre-release identifier may not.
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') return std::unexpected(ParseError::LeadingZero);
    out.push_back({std::string(part), numeric});
    // Must return before the prefix is removed: npos + 1 wraps to 0 and the loop would read the
    // same text forever.
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Keeps the last digit, so "000" becomes "0" and not empty text.
std::string_view strip_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return digits;
}

// Numeric identifiers compare by value whatever their length (no overflow), numeric before
// alphanumeric, alphanumeric by ASCII order.
std::strong_ordering compare_identifier(const Identifier& a, const Identifier& b) {
  if (a.numeric != b.numeric) return a.numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.numeric) {
    const std::string_view x = strip_zeros(a.text), y = strip_zeros(b.text);
    // Without leading zeros the longer number is the larger one, so "9" sorts before "10" with no
    // conversion.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const auto c = x.compare(y); c != 0) return c <=> 0;
  }
  // Numeric identifiers of equal value also get here, so build identifiers "01" and "1" still
  // differ, in agreement with operator==.
  return a.text.compare(b.text) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<Identifier>& a, const std::vector<Identifier>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is a prefix of the other, the shorter sorts first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

void append_list(std::string& out, char lead, const std::vector<Identifier>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i].text;
  }
}

}  // namespace

std::expected<Version, ParseError> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseError::Empty);

  // "+" is looked for first because build metadata may contain hyphens: in "1.0.0+a-b" the hyphen
  // starts no pre-release.
  const std::size_t plus = text.find('+');
  const std::string_view before_build = text.substr(0, plus);
  const std::size_t dash = before_build.find('-');
  const std::string_view core = before_build.substr(0, dash);

  Version v;
  std::string_view rest = core;
  std::uint64_t* const fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::unexpected(ParseError::MissingComponent);
    auto n = parse_number(rest.substr(0, dot));
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
    if (i < 2) rest.remove_prefix(dot + 1);
  }

  // Tests for the dash itself, not for text after it, so that a bare "-" reaches parse_identifiers
  // and is refused.
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(before_build.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
  }
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_list(out, '-', pre_release);
  append_list(out, '+', build);
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A release sorts above every pre-release of the same version.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.pre_release, b.pre_release);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = compare_precedence(a, b); c != 0) return c;
  // Equal here means all fields match, which keeps this order consistent with operator==.
  return compare_lists(a.build, b.build);
}

}  // namespace vorla::semver
