/*
 * Checks Ed25519 verification and the unkeyed 512-bit BLAKE2b digest against published vectors
 * read from JSON, plus a few built in place. The hex helper turns the text fields into bytes.
 * Valid signatures are also altered one part at a time, to show that key, message and signature
 * each count.
 */
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorla {
namespace {

// Reads two digits per byte; an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
// Empty text gives no bytes, which the vectors need for empty messages.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Throws when the file cannot be opened, so the calling test fails with the file's name instead of
// a parse error.
nlohmann::json load(const char* name) {
  std::ifstream file(std::string(VORLA_TESTDATA_DIR "/crypto/") + name);
  if (!file) throw std::runtime_error(std::string("missing test data ") + name);
  return nlohmann::json::parse(file);
}

TEST(Ed25519, WycheproofVerifyCases) {
  const auto data = load("wycheproof-ed25519_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : data.at("testGroups")) {
    const auto key = from_hex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& test : group.at("tests")) {
      const auto message = from_hex(test.at("msg").get<std::string>());
      const auto signature = from_hex(test.at("sig").get<std::string>());
      const auto result = test.at("result").get<std::string>();
      ASSERT_NE(result, "acceptable");  // none in this file; each case is decided
      const bool expected = result == "valid";
      EXPECT_EQ(ed25519::verify(key, signature, message), expected)
          << "tcId " << test.at("tcId") << " " << test.at("comment").get<std::string>();
      ++(expected ? valid : invalid);
    }
  }
  // The exact tallies, 151 cases together, make the test fail if the data file changes or cases
  // are left out.
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

TEST(Ed25519, Rfc8032VectorsAndTheirAlterations) {
  const auto data = load("rfc8032-ed25519.json");
  ASSERT_EQ(data.at("vectors").size(), 5u);
  for (const auto& v : data.at("vectors")) {
    const auto key = from_hex(v.at("public_key").get<std::string>());
    const auto message = from_hex(v.at("message").get<std::string>());
    auto signature = from_hex(v.at("signature").get<std::string>());
    EXPECT_TRUE(ed25519::verify(key, signature, message)) << v.at("name");

    auto other_message = message;
    // Appending a byte alters even an empty message, which has no bit to flip.
    other_message.push_back(0);
    EXPECT_FALSE(ed25519::verify(key, signature, other_message)) << v.at("name");
    auto other_key = key;
    other_key[5] ^= 0x10;
    EXPECT_FALSE(ed25519::verify(other_key, signature, message)) << v.at("name");
    // Bytes 32 to 63 of a signature hold S, so this flip changes S and leaves R as it was.
    signature[40] ^= 0x01;
    EXPECT_FALSE(ed25519::verify(key, signature, message)) << v.at("name");
    // A second XOR restores the valid signature, so the two calls below can only be refused for
    // the short key and the short signature.
    signature[40] ^= 0x01;
    EXPECT_FALSE(ed25519::verify(std::span(key).first(31), signature, message));
    EXPECT_FALSE(ed25519::verify(key, std::span(signature).first(63), message));
  }
}

// With the neutral element as key, [h]A vanishes and R = [S]B verifies any message; that key in
// its canonical encoding shows the construction, the same point with y = p + 1 must be refused.
TEST(Ed25519, NonCanonicalKeyEncodingIsRefused) {
  const auto signature = from_hex(
      "5866666666666666666666666666666666666666666666666666666666666666"    // R = B
      "0100000000000000000000000000000000000000000000000000000000000000");  // S = 1
  const std::vector<uint8_t> message = {'x'};
  // Keys are little-endian, so this is y = 1, the neutral element. With S = 1 the equation becomes
  // R = B, which holds whatever the message is.
  const auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519::verify(identity, signature, message));
  // p is 2^255 - 19, with lowest byte 0xed and highest 0x7f, so p + 1 begins with 0xee. Reduced
  // modulo p it is 1 again, so a decoder that merely reduced it would accept the signature.
  const auto identity_plus_p = from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(ed25519::verify(identity_plus_p, signature, message));
}

TEST(Blake2b, UnkeyedKnownAnswers) {
  int checked = 0;
  for (const auto& v : load("blake2b-kat-from-blake2-kat.json")) {
    // Entries for other hash functions and entries with a key are skipped, as digest_512 takes no
    // key.
    if (v.at("hash") != "blake2b" || !v.at("key").get<std::string>().empty()) continue;
    const auto digest = blake2b::digest_512(from_hex(v.at("in").get<std::string>()));
    EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), from_hex(v.at("out").get<std::string>()));
    ++checked;
  }
  // Without the count, a filter that matched nothing would let the test pass.
  EXPECT_EQ(checked, 256);
  const std::string abc = "abc";  // RFC 7693 appendix A
  const auto digest = blake2b::digest_512({reinterpret_cast<const uint8_t*>(abc.data()), 3});
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()),
            from_hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                     "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
}

}  // namespace
}  // namespace vorla
