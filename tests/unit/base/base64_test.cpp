/*
 * Checks base64 encoding and strict decoding against a vector file, generated data and a table of
 * malformed texts. decode yields either bytes or an error with a message, and the table pins that
 * message word for word.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace vorla {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648Vectors) {
  std::ifstream file(VORLA_TESTDATA_DIR "/base64/rfc4648-vectors.json");
  ASSERT_TRUE(file) << "missing test data";
  const auto vectors = nlohmann::json::parse(file).at("base64");
  // Keeps a shortened or empty vector file from passing with little or nothing checked.
  ASSERT_EQ(vectors.size(), 7u);
  for (const auto& v : vectors) {
    const auto input = v.at("input").get<std::string>();
    const auto output = v.at("output").get<std::string>();
    EXPECT_EQ(base64::encode(bytes_of(input)), output);
    const auto decoded = base64::decode(output);
    ASSERT_TRUE(decoded) << output << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(input));
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  // The fixed seed gives the same bytes on every run. Lengths 0 to 69 cover each remainder modulo
  // 3, and so each padding: one byte left over ends in "==", two in "=", none without padding.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    const auto text = base64::encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64::decode(text).value(), data);
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)).value(), all);
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60: "+", "/"
  // and "8". This covers the two characters in which the URL-safe alphabet differs.
  EXPECT_EQ(base64::encode(bytes_of("\xfb\xff")), "+/8=");
}

TEST(Base64, RejectsEverythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // "Zg==" is the one accepted spelling of the byte "f". In "Zh==" the "h" is 33, binary 100001,
  // whose low four bits belong to no byte and must be zero. Length is judged first: "Zm9v\n" is
  // refused for its 5 characters, not for the line break.
  const Case cases[] = {
      {"Zg", "base64: the length 2 is not a multiple of 4"},  // padding left out
      {"Zg=", "base64: the length 3 is not a multiple of 4"},
      {"Zh==", "base64: non-zero bits before the padding at offset 1 (not canonical)"},
      {"Zm9=", "base64: non-zero bits before the padding at offset 2 (not canonical)"},
      {"Z===", "base64: invalid padding '=' at offset 1"},
      {"====", "base64: invalid padding '=' at offset 0"},
      {"Zg==Zg==", "base64: invalid padding '=' at offset 2"},  // padding inside
      {"Zm9v\n", "base64: the length 5 is not a multiple of 4"},
      {"Zm9 ", "base64: invalid byte 0x20 at offset 3"},  // whitespace
      {"Zm9v\r\nYm", "base64: invalid byte 0x0d at offset 4"},
      {"Zm9-", "base64: invalid '-' at offset 3"},  // URL-safe alphabet
      {"Zm9_", "base64: invalid '_' at offset 3"},
      {"Zm\xc3\xa9", "base64: invalid byte 0xc3 at offset 2"},
      {std::string_view("Zm\0v", 4), "base64: invalid byte 0x00 at offset 2"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vorla
