#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::semver {

enum class ParseError {
  Empty,
  MissingComponent,
  LeadingZero,
  NumberTooLarge,
  EmptyIdentifier,
  InvalidCharacter,
};

std::string_view message(ParseError error);

// One dot-separated pre-release or build identifier, kept as written.
struct Identifier {
  std::string text;
  bool numeric = false;  // only ASCII digits

  friend bool operator==(const Identifier&, const Identifier&) = default;
};

// A Semantic Versioning 2.0.0 version, parsed strictly (no leading "v", no surrounding blanks).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre_release;
  std::vector<Identifier> build;

  static std::expected<Version, ParseError> parse(std::string_view text);

  // Canonical text: MAJOR.MINOR.PATCH[-pre][+build].
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  // Total order used to decide whether a release is newer: precedence first, then build metadata
  // as the last tie-break (none sorts first, then identifier by identifier like pre-release).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// SemVer 2.0.0 precedence alone: build metadata is ignored, so 1.2.3+a and 1.2.3+b are equivalent.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace vorla::semver
