// The release manifest: reading it, deciding whether its release is newer, and choosing the
// package entry for this platform and packaging.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/semver.h"
#include "updates/errors.h"

namespace vorla::updates {

struct PlatformEntry {
  std::string url;        // absolute URL of the package
  std::string signature;  // base64 of the package's minisign signature file
};

struct ReleaseManifest {
  semver::Version version;  // leading "v"s removed
  std::optional<std::string> notes;
  std::optional<rfc3339::Timestamp> pub_date;
  // Either the per-platform entries or the one package offered to every platform.
  std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
  std::optional<PlatformEntry> package;
  nlohmann::json raw;
};

// Reads the JSON value as a release manifest; the error names what is wrong with it.
Result<ReleaseManifest> read_manifest(const nlohmann::json& value);

// How this copy of the program was packaged, recorded in the executable by the packaging step.
enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// 24 fixed characters followed by three kind letters, which packaging overwrites in place.
inline constexpr std::size_t BUNDLE_KIND_PREFIX_LENGTH = 24;
extern const char BUNDLE_KIND_MARKER[];

BundleKind bundle_kind_from_marker(std::string_view marker);
// The kind this executable carries (read at run time, so that the packaged bytes count).
BundleKind bundle_kind();
// The text for "{{bundle_type}}": "deb", ..., "nsis", "unknown".
std::string_view bundle_type_text(BundleKind kind);
// The suffix of platform keys, none for an unknown kind.
std::optional<std::string_view> installer_suffix(BundleKind kind);

// "<target>-<arch>-<suffix>" (when the kind has a suffix), then "<target>-<arch>".
std::vector<std::string> platform_candidates(std::string_view target, std::string_view arch, BundleKind kind);

// The first candidate that yields both a URL and a signature, or platform_not_found().
Result<PlatformEntry> choose_platform(const ReleaseManifest& manifest, const std::vector<std::string>& candidates);

// Newer means strictly greater: precedence, then build metadata as a last tie-break.
bool is_newer(const semver::Version& offered, const semver::Version& current);

}  // namespace vorla::updates
