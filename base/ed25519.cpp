#include "base/ed25519.h"

namespace vorla::ed25519 {
bool verify(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>) { return false; }
}  // namespace vorla::ed25519
namespace vorla::blake2b {
std::array<uint8_t, DIGEST_512_SIZE> digest_512(std::span<const uint8_t>) { return {}; }
}  // namespace vorla::blake2b
