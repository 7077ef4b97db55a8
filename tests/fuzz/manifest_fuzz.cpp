// libFuzzer target for the release-manifest reader, fed through the depth-bounded JSON reader as
// the update check feeds it: no crash, nothing deeper than the bound accepted and anything within
// it read as the plain parser reads it, error texts short and printable; every manifest it accepts
// carries either per-platform entries or the one package, reads back the same from its canonical
// version and date, and the platform choice and the newer-than test stay consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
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
      if (missing || missing.error().message != updates::platform_not_found({"\x01missing"}).error().message)
        std::abort();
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

// Containers nested around the deepest value, walked without recursion.
std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Small enough that the fuzzer reaches it often.
constexpr std::size_t DEPTH = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bounded = json::parse_bounded(text, DEPTH);
  const auto plain = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!bounded) {
    // Refused: malformed, or deeper than the bound; the text quotes little, and nothing unprintable.
    if (!plain.is_discarded() && depth_of(plain) <= DEPTH) std::abort();
    if (bounded.error().message.size() > 400) std::abort();
    for (unsigned char c : bounded.error().message) {
      if (c < 0x20 || c == 0x7F) std::abort();
    }
    return 0;
  }
  if (plain.is_discarded() || *bounded != plain || depth_of(*bounded) > DEPTH) std::abort();
  const auto& value = *bounded;
  const auto manifest = updates::read_manifest(value);
  if (manifest) {
    check_accepted(*manifest, value);
  } else if (manifest.error().message.empty()) {
    std::abort();
  }
  return 0;
}
