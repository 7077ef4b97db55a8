/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces. write_u8 gathers bytes in
 * tail_ and compresses each full group of eight, so how the input is split does not change the
 * result.
 */
#include "base/siphash.h"

#include <bit>

namespace vorla::siphash {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Hasher13::Hasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Hasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void Hasher13::write_u8(std::uint8_t byte) {
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_len_);
  ++total_len_;
  if (++tail_len_ == 8) {
    compress(tail_);
    // Must be cleared, because new bytes are merged in with OR.
    tail_ = 0;
    tail_len_ = 0;
  }
}

void Hasher13::write(std::span<const std::byte> bytes) {
  for (std::byte b : bytes) write_u8(static_cast<std::uint8_t>(b));
}

std::uint64_t Hasher13::finish() {
  // At most seven bytes are pending, so the top byte is free for the length modulo 256. Finishing
  // alters the state, so a second call would give another value.
  compress(tail_ | (total_len_ & 0xff) << 56);
  v2_ ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0_, v1_, v2_, v3_);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> message) {
  Hasher13 h(k0, k1);
  h.write(message);
  return h.finish();
}

}  // namespace vorla::siphash
