// libFuzzer target for the minisign file readers: no crash, every accepted file reads back the
// same after re-encoding, and an accepted signature goes through verification.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/minisign.h"

namespace {

// Rebuilds the encoded line of a minisign file from its parsed fields: tag, key id, then key or
// signature, joined and encoded as one run. A public key gives 2 + 8 + 32 = 42 bytes, so 56 base64
// characters.
std::string line_of(std::string_view tag, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> bytes(tag.begin(), tag.end());
  bytes.insert(bytes.end(), a.begin(), a.end());
  bytes.insert(bytes.end(), b.begin(), b.end());
  return vorla::base64::encode(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vorla::minisign;

  const auto key = read_public_key(text);
  if (key) {
    // The fields are compared, not the text, because the comment line "c" replaces whatever the
    // input had there.
    const auto again = read_public_key("c\n" + line_of("Ed", key->key_id, key->key) + "\n");
    if (!again || again->key_id != key->key_id || again->key != key->key) std::abort();
  } else if (key.error().message != INVALID_ENCODING && key.error().message != UNSUPPORTED_ALGORITHM) {
    std::abort();
  }

  const auto signature = read_signature(text);
  if (signature) {
    if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
    // The tag has to follow the parsed flag: "ED" marks a signature over the hashed message, "Ed"
    // one over the message itself.
    const auto again =
        read_signature("c\n" + line_of(signature->prehashed ? "ED" : "Ed", signature->key_id, signature->signature) +
                       "\ntrusted comment: " + signature->trusted_comment + "\r\n" +  // keeps a final CR
                       vorla::base64::encode(signature->global_signature));
    if (!again || again->signature != signature->signature || again->trusted_comment != signature->trusted_comment ||
        again->global_signature != signature->global_signature) {
      std::abort();
    }
    // Taking the signature's own key id rules out differing ids as the cause of a refusal. The key
    // bytes come from the same input when it also reads as a public key.
    PublicKey same_id;
    same_id.key_id = signature->key_id;
    same_id.key = key ? key->key : decltype(same_id.key){};
    // Both outcomes are accepted here; only a failure with some other message counts.
    const auto verified = verify(same_id, *signature, {data, size});
    if (!verified && verified.error().message != VERIFICATION_FAILED) std::abort();
  } else if (signature.error().message != INVALID_ENCODING && signature.error().message != UNSUPPORTED_ALGORITHM) {
    std::abort();
  }
  return 0;
}
