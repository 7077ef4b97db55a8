/*
 * Checks SipHash-1-3 against 64 stored vectors and checks that hashing in pieces gives the same
 * result as hashing in one call. The vector file holds the key and messages as hex, which from_hex
 * and le64 turn into bytes and two key words.
 */
#include "base/siphash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

std::vector<std::byte> from_hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::uint64_t le64(std::span<const std::byte> b, std::size_t at) {
  std::uint64_t v = 0;
  // Reads from the highest byte down, so b[at] ends up lowest: bytes 01 02 followed by six zeros
  // give 0x0201. The span needs 8 bytes from at.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(SipHash13, MatchesReferenceVectors) {
  std::ifstream in(VORLA_TESTDATA_DIR "/siphash/vectors.json");
  ASSERT_TRUE(in) << "missing test data";
  const auto doc = nlohmann::json::parse(in);
  const auto key = from_hex(doc.at("key").get<std::string>());
  const std::uint64_t k0 = le64(key, 0), k1 = le64(key, 8);

  const auto& vectors = doc.at("siphash_1_3_64");
  ASSERT_EQ(vectors.size(), 64u);
  for (const auto& v : vectors) {
    const auto msg = from_hex(v.at("msg").get<std::string>());
    const auto expected = std::stoull(v.at("u64").get<std::string>(), nullptr, 16);
    EXPECT_EQ(vorla::siphash::siphash13(k0, k1, msg), expected) << "length " << msg.size();
  }
}

TEST(SipHash13, IncrementalWritesEqualOneShot) {
  std::vector<std::byte> msg(29);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::byte>(i * 7 + 1);
  // 29 bytes are three 8-byte words and 5 left over, so the splits fall on and inside word
  // boundaries and include an empty first or second write.
  for (std::size_t split = 0; split <= msg.size(); ++split) {
    vorla::siphash::Hasher13 h(1, 2);
    h.write(std::span(msg).first(split));
    h.write(std::span(msg).subspan(split));
    EXPECT_EQ(h.finish(), vorla::siphash::siphash13(1, 2, msg)) << split;
  }
}

}  // namespace
