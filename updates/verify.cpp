#include "updates/verify.h"

#include <string>

#include "base/base64.h"
#include "base/excerpt.h"
#include "base/minisign.h"
#include "base/semver.h"
#include "platform/utf8.h"

namespace vorla::updates {

namespace {

// Base64 of a minisign file, decoded to its text.
Result<std::string> decode_minisign_file(std::string_view base64_text) {
  auto bytes = base64::decode(base64_text);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!platform::is_valid_utf8(text)) return signature_not_text(base64_text);
  return text;
}

}  // namespace

// How a trusted comment names the release it was signed for: a field "version:" followed by the
// version, written as in a manifest (leading "v"s allowed), for example
//   timestamp:1765000000<TAB>file:Vorla-0.2.0-setup.exe<TAB>version:0.2.0
// Fields are separated by tabs or spaces, and "version:" must begin a field. A comment without such
// a field (minisign's default "timestamp:... file:...") names no version. Every such field must
// name the offered version exactly (build metadata included); one that is no version names another.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  constexpr std::string_view FIELD = "version:";
  const auto offered = semver::Version::parse(offered_version);
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = trusted_comment.size();
    auto field = trusted_comment.substr(at, end - at);
    at = end + 1;
    if (!field.starts_with(FIELD)) continue;
    auto named = field.substr(FIELD.size());
    auto bare = named;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    const auto version = semver::Version::parse(bare);
    if (!version || !offered || *version != *offered)
      return fail("the signed package is for version " + excerpt(named) + ", not " + std::string(offered_version));
  }
  return {};
}

Result<> verify_package(std::span<const uint8_t> package, std::string_view signature, std::string_view pubkey,
                        std::optional<std::string_view> offered_version) {
  auto key_text = decode_minisign_file(pubkey);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = minisign::read_public_key(*key_text);
  if (!key) return std::unexpected(key.error());
  auto signature_text = decode_minisign_file(signature);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto read = minisign::read_signature(*signature_text);
  if (!read) return std::unexpected(read.error());
  if (auto verified = minisign::verify(*key, *read, package); !verified) return std::unexpected(verified.error());
  // Only a verified comment counts: it is signed along with the package.
  if (offered_version) return check_signed_version(read->trusted_comment, *offered_version);
  return {};
}

}  // namespace vorla::updates
