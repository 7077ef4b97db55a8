/*
 * Reads a release manifest from JSON, works out which bundle kind this program was packaged as,
 * and picks the package that fits. A manifest either maps platform keys to packages or carries a
 * single package at its top level; reading fills one of the two, and the choice depends on which.
 * The bundle kind comes from a marker in the binary that packaging can overwrite, and it decides
 * the most specific platform key tried.
 */
#include "updates/manifest.h"

#include <cstring>

#include "base/excerpt.h"
#include "base/json_mismatch.h"
#include "base/url.h"

namespace vorla::updates {

namespace {

using Json = nlohmann::json;

// A string member, nothing when it is absent or null.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  // Keeps three outcomes apart: an error for a wrong type, an empty optional for absent or null,
  // and otherwise the text, which may itself be empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(json::type_mismatch(*it, "a string") + " for `" + key + "`");
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> package_url(const Json& value) {
  if (!value.is_string()) return fail(json::type_mismatch(value, "a string") + " for `url`");
  auto url = url::Url::parse(value.get_ref<const std::string&>());
  if (!url) return fail("invalid value for `url`: " + std::string(url::message(url.error())));
  // Requested in the parser's serialised form, which every HTTP client takes as it stands.
  return url->href();
}

Result<PlatformEntry> read_platform_entry(const std::string& raw_key, const Json& value) {
  const std::string key = excerpt(raw_key);  // as quoted in an error
  if (!value.is_object()) return fail(json::type_mismatch(value, "struct PlatformEntry") + " for `" + key + "`");
  // A null member counts as missing. Both members are looked up before either value is checked, so
  // a missing signature is reported ahead of a malformed URL.
  auto url = value.find("url");
  if (url == value.end() || url->is_null()) return fail("missing field `url` in platform `" + key + "`");
  auto signature = value.find("signature");
  if (signature == value.end() || signature->is_null())
    return fail("missing field `signature` in platform `" + key + "`");
  auto checked_url = package_url(*url);
  if (!checked_url) return std::unexpected(checked_url.error());
  if (!signature->is_string()) return fail(json::type_mismatch(*signature, "a string") + " for `signature`");
  return PlatformEntry{std::move(*checked_url), signature->get<std::string>()};
}

}  // namespace

// The first fault fails the whole manifest, even when it sits in the entry of a platform this
// build would not use.
Result<ReleaseManifest> read_manifest(const Json& value) {
  if (!value.is_object()) return fail(json::type_mismatch(value, "struct ReleaseManifest"));
  ReleaseManifest manifest;

  auto version = value.find("version");
  auto name = value.find("name");
  // "name" is accepted as another spelling of "version". Having both is refused even when they
  // agree, so there is no question of which one wins.
  if (version != value.end() && name != value.end()) return fail("duplicate field `version`");
  if (version == value.end()) version = name;
  if (version == value.end()) return fail("missing field `version`");
  if (!version->is_string()) return fail(json::type_mismatch(*version, "a string") + " for `version`");
  // A view into `value`, so stripping copies nothing. Every leading "v" goes: "v1.4.0" and
  // "vv1.4.0" both parse as "1.4.0".
  std::string_view version_text = version->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto parsed = semver::Version::parse(version_text);
  if (!parsed) return fail("invalid value for `version`: " + std::string(semver::message(parsed.error())));
  manifest.version = std::move(*parsed);

  auto notes = optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(value, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date) {
    auto time = rfc3339::parse(**pub_date);
    if (!time) return fail("invalid value for `pub_date`: " + time.error().message);
    manifest.pub_date = *time;
  }

  // Once "platforms" is an object, a top-level "url" is not read at all. An empty object still
  // counts: it yields an empty map, and choose_platform then finds nothing.
  if (auto platforms = value.find("platforms"); platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(json::type_mismatch(*platforms, "a map") + " for `platforms`");
    auto& entries = manifest.platforms.emplace();
    for (auto& [key, entry] : platforms->items()) {
      auto read = read_platform_entry(key, entry);
      if (!read) return std::unexpected(read.error());
      entries.emplace(key, std::move(*read));
    }
  } else {
    auto url = value.find("url");
    if (url == value.end() || url->is_null()) return fail("the `url` field was not set on the updater response");
    auto checked_url = package_url(*url);
    if (!checked_url) return std::unexpected(checked_url.error());
    auto signature = optional_string(value, "signature");
    if (!signature) return std::unexpected(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    manifest.package = PlatformEntry{std::move(*checked_url), std::move(**signature)};
  }
  manifest.raw = value;
  return manifest;
}

#ifndef VORLA_BUNDLE_KIND_LETTERS
// A build may define other letters. There must be exactly three, or the marker is read as Unknown.
#define VORLA_BUNDLE_KIND_LETTERS "NSS"
#endif

namespace {
constexpr std::string_view BUNDLE_KIND_PREFIX = "VORLA_BUNDLE_KIND_MARKER";
// The header's length is used to cut off the letters, so a changed prefix must not compile until
// that length matches.
static_assert(BUNDLE_KIND_PREFIX.size() == BUNDLE_KIND_PREFIX_LENGTH);
}  // namespace

// Written whole once here, so that packaging finds exactly one copy of prefix + letters.
[[gnu::used]] const char BUNDLE_KIND_MARKER[] = "VORLA_BUNDLE_KIND_MARKER" VORLA_BUNDLE_KIND_LETTERS;

BundleKind bundle_kind_from_marker(std::string_view marker) {
  if (marker.size() != BUNDLE_KIND_PREFIX_LENGTH + 3 || !marker.starts_with(BUNDLE_KIND_PREFIX))
    return BundleKind::Unknown;
  auto letters = marker.substr(BUNDLE_KIND_PREFIX_LENGTH);
  if (letters == "DEB") return BundleKind::Deb;
  if (letters == "RPM") return BundleKind::Rpm;
  if (letters == "APP") return BundleKind::AppImage;
  if (letters == "MSI") return BundleKind::Msi;
  if (letters == "NSS") return BundleKind::Nsis;
  return BundleKind::Unknown;
}

BundleKind bundle_kind() {
  // Read through volatile: the compiler must not fold the letters that packaging overwrites.
  const volatile char* marker = BUNDLE_KIND_MARKER;
  std::string copy;
  // The bound lets one character past the three letters through, so that a marker that is too long
  // fails the size check instead of being cut to a valid one. With the 24-character prefix, index
  // 27 is the terminator of a well-formed marker, and the loop stays inside the array.
  for (std::size_t i = 0; i <= BUNDLE_KIND_PREFIX_LENGTH + 3 && marker[i] != '\0'; ++i) copy += marker[i];
  return bundle_kind_from_marker(copy);
}

// These texts also become the last part of the platform keys, so changing one changes which
// manifest entries are found.
std::string_view bundle_type_text(BundleKind kind) {
  switch (kind) {
    case BundleKind::Deb:
      return "deb";
    case BundleKind::Rpm:
      return "rpm";
    case BundleKind::AppImage:
      return "appimage";
    case BundleKind::Msi:
      return "msi";
    case BundleKind::Nsis:
      return "nsis";
    case BundleKind::Unknown:
      break;
  }
  return "unknown";
}

// Unknown gives no suffix rather than "unknown", so no key ending in "-unknown" is looked up.
std::optional<std::string_view> installer_suffix(BundleKind kind) {
  if (kind == BundleKind::Unknown) return std::nullopt;
  return bundle_type_text(kind);
}

// The order is the preference: for "windows", "x86_64" and Nsis the list is "windows-x86_64-nsis",
// then "windows-x86_64". An Unknown kind leaves only the second.
std::vector<std::string> platform_candidates(std::string_view target, std::string_view arch, BundleKind kind) {
  std::string base = std::string(target) + "-" + std::string(arch);
  std::vector<std::string> candidates;
  if (auto suffix = installer_suffix(kind)) candidates.push_back(base + "-" + std::string(*suffix));
  candidates.push_back(base);
  return candidates;
}

// The first candidate with an entry wins. A manifest without a platform map offers its single
// package whatever the key, though an empty candidate list still ends in the error.
Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest, const std::vector<std::string>& candidates) {
  for (const auto& key : candidates) {
    if (manifest.platforms) {
      if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    } else if (manifest.package) {
      return *manifest.package;
    }
  }
  return platform_not_found(candidates);
}

// Strictly greater, so neither the running version nor an older one is offered.
bool is_newer(const semver::Version& offered, const semver::Version& current) { return offered > current; }

}  // namespace vorla::updates
