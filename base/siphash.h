#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorla::siphash {

// SipHash-1-3 with a 64-bit result, fed incrementally so that callers can hash several pieces
// without joining them first.
class Hasher13 {
 public:
  Hasher13(std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::byte> bytes);
  void write(std::string_view bytes) { write(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  void write_u8(std::uint8_t byte);

  // Ends the stream; the hasher must not be used afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // up to 7 pending bytes, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t total_len_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> message);

}  // namespace vorla::siphash
