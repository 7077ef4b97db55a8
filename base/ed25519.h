// Ed25519 signature verification (RFC 8032, pure mode) and BLAKE2b-512, from libgcrypt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorla::ed25519 {

inline constexpr std::size_t PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;

// False for a signature that does not verify, and for a key or signature of the wrong size or
// encoding.
bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> signature, std::span<const uint8_t> message);

}  // namespace vorla::ed25519

namespace vorla::blake2b {

inline constexpr std::size_t DIGEST_512_SIZE = 64;

std::array<uint8_t, DIGEST_512_SIZE> digest_512(std::span<const uint8_t> data);

}  // namespace vorla::blake2b
