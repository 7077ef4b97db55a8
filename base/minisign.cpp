/*
 * Reads minisign public keys and signatures from their text form and checks data against them.
 * Both readers consume the text line by line through a shared view that each helper advances, so
 * the order of the calls is the file format. Checking then needs a parsed key and a parsed
 * signature, and succeeds only if the key ids match and two Ed25519 signatures hold: one over the
 * data, one over the first signature and its comment.
 */
#include "base/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/ed25519.h"

namespace vorla::minisign {
namespace {

constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";
constexpr std::size_t TAG_SIZE = 2;

std::unexpected<Error> invalid_encoding() { return fail(std::string(INVALID_ENCODING)); }

// The next line without its LF or CRLF; nullopt when the text has no more lines.
std::optional<std::string_view> next_line(std::string_view& rest) {
  // A blank line comes back as an empty view, distinct from nullopt. "a\n" yields "a" and then
  // nullopt, with no extra empty line after the final LF.
  if (rest.empty()) return std::nullopt;
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  // A CR is dropped only in front of an LF; at the very end of the text it stays part of the line.
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// One base64 line that must decode to exactly `size` bytes.
Result<std::vector<uint8_t>> decode_line(std::optional<std::string_view> line, std::size_t size) {
  if (!line) return invalid_encoding();
  auto bytes = base64::decode(*line);
  // The detailed base64 error is replaced here, so a missing line, bad base64 and a wrong length
  // all give the same message.
  if (!bytes || bytes->size() != size) return invalid_encoding();
  return bytes;
}

// The untrusted comment, then the base64 line of a two-byte algorithm tag, the key id and
// `payload` (a key or a signature); returns the tag.
Result<std::string> read_tagged_line(std::string_view& rest, KeyId& key_id, std::span<uint8_t> payload) {
  // The comment's content is ignored, but the line has to be there, and reading it moves on to the
  // base64 line.
  if (!next_line(rest)) return invalid_encoding();
  // The sizes of the caller's buffers fix the expected length, so the copies below can neither run
  // past the decoded bytes nor leave a buffer partly filled.
  const auto bytes = decode_line(next_line(rest), TAG_SIZE + key_id.size() + payload.size());
  if (!bytes) return std::unexpected(bytes.error());
  const auto at = bytes->begin() + TAG_SIZE;
  std::copy_n(at, key_id.size(), key_id.begin());
  std::copy_n(at + key_id.size(), payload.size(), payload.begin());
  return std::string(bytes->begin(), at);
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view file_text) {
  std::string_view rest = file_text;
  PublicKey key;
  const auto tag = read_tagged_line(rest, key.key_id, key.key);
  if (!tag) return std::unexpected(tag.error());
  // Case matters: a key must be tagged "Ed", while a signature may also carry "ED", which marks it
  // as made over a hash of the data.
  if (*tag != "Ed") return fail(std::string(UNSUPPORTED_ALGORITHM));
  return key;
}

Result<Signature> read_signature(std::string_view file_text) {
  std::string_view rest = file_text;
  Signature signature;
  const auto tag = read_tagged_line(rest, signature.key_id, signature.signature);
  if (!tag) return std::unexpected(tag.error());
  if (*tag != "Ed" && *tag != "ED") return fail(std::string(UNSUPPORTED_ALGORITHM));
  signature.prehashed = *tag == "ED";

  const auto comment = next_line(rest);
  if (!comment || !comment->starts_with(TRUSTED_COMMENT_PREFIX)) return invalid_encoding();
  // This text is not authenticated yet; that happens only when verify checks the global signature.
  signature.trusted_comment = comment->substr(TRUSTED_COMMENT_PREFIX.size());

  const auto global = decode_line(next_line(rest), signature.global_signature.size());
  if (!global) return std::unexpected(global.error());
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Result<> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data) {
  // Tells a signature by another key apart from a failed check, before any hashing or curve
  // arithmetic is done.
  if (key.key_id != signature.key_id) return fail(std::string(KEY_ID_MISMATCH));

  bool valid;
  if (signature.prehashed) {
    // The temporary digest lives until the end of this statement, long enough for the span that
    // refers to it.
    valid = ed25519::verify(key.key, signature.signature, blake2b::digest_512(data));
  } else {
    valid = ed25519::verify(key.key, signature.signature, data);
  }
  if (!valid) return fail(std::string(VERIFICATION_FAILED));

  // The signed message is the raw signature bytes followed directly by the comment without its
  // prefix. Without this second check the comment could be altered while the data still verified.
  std::vector<uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519::verify(key.key, signature.global_signature, global_message)) {
    return fail(std::string(VERIFICATION_FAILED));
  }
  return {};
}

}  // namespace vorla::minisign
