// minisign public keys and signatures: reading the files and verifying data against them.
// Both signature modes: "Ed" signs the data itself, "ED" its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::minisign {

inline constexpr std::string_view INVALID_ENCODING = "Invalid encoding in minisign data";
inline constexpr std::string_view UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view KEY_ID_MISMATCH =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view VERIFICATION_FAILED = "The signature verification failed";

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};  // Ed25519 public key
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;                 // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};  // over signature + trusted_comment
};

// file_text is the text of a public-key file: an untrusted comment line, then the base64 of the
// tag "Ed", the key id and the key. Line ends are LF or CRLF.
Result<PublicKey> read_public_key(std::string_view file_text);

// file_text is the text of a signature file: an untrusted comment line, the base64 of the tag,
// key id and signature, "trusted comment: " and its text, and the base64 of the global signature.
Result<Signature> read_signature(std::string_view file_text);

// Errors carry exactly one of the four texts above.
Result<> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data);

}  // namespace vorla::minisign
