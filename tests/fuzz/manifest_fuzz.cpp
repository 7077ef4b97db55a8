// libFuzzer target for the release-manifest reader: no crash, every manifest it accepts carries
// either per-platform entries or the one package, reads back the same from its canonical version
// and date, and the platform choice and the newer-than test stay consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "updates/manifest.h"

namespace {

using namespace vorla;

void check_accepted(const updates::ReleaseManifest& manifest, const nlohmann::json& value) {
  if (manifest.platforms.has_value() == manifest.package.has_value()) std::abort();
  if (manifest.raw != value) std::abort();

  const auto version = semver::Version::parse(manifest.version.to_string());
  if (!version || *version != manifest.version) std::abort();
  if (manifest.pub_date) {
    const auto date = rfc3339::parse(rfc3339::format(*manifest.pub_date));
    if (!date || *date != *manifest.pub_date) std::abort();
  }

  // The manifest's own keys are found; a key it lacks is not, and the error names it.
  if (manifest.platforms) {
    for (const auto& [key, entry] : *manifest.platforms) {
      const auto chosen = updates::choose_platform(manifest, {"\x01missing", key});
      if (!chosen || chosen->url != entry.url || chosen->signature != entry.signature) std::abort();
    }
    if (!manifest.platforms->contains("\x01missing")) {
      const auto missing = updates::choose_platform(manifest, {"\x01missing"});
      if (missing || missing.error().kind != updates::UpdateErrorKind::PlatformNotFound) std::abort();
    }
  } else {
    const auto chosen = updates::choose_platform(manifest, {"linux-x86_64"});
    if (!chosen || chosen->url != manifest.package->url) std::abort();
  }

  // A strict order: never newer than itself, and at most one way round against another version.
  static const auto current = semver::Version::parse("0.1.2+build.1").value();
  if (updates::is_newer(manifest.version, manifest.version)) std::abort();
  if (updates::is_newer(manifest.version, current) && updates::is_newer(current, manifest.version)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  const auto manifest = updates::read_manifest(value);
  if (manifest) {
    check_accepted(*manifest, value);
  } else if (manifest.error().kind != updates::UpdateErrorKind::BadManifest || manifest.error().text().empty()) {
    std::abort();
  }
  return 0;
}
