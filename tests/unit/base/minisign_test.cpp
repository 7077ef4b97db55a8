/*
 * Tests reading minisign key and signature texts and verifying data against them. Most tests go
 * through check(), which reads the key, then the signature, then verifies, and turns the outcome
 * into one string to compare. Stored vectors and deliberately damaged texts cover the parser and
 * the error choice. When VORLA_MINISIGN is defined, a fixture also runs that program to create two
 * key pairs and sign a generated package in a temporary directory, and its tests then alter one
 * input at a time.
 */
#include "base/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/base64.h"

#ifdef VORLA_MINISIGN
#include "tests/support/temp_dir.h"
#endif

namespace vorla {
namespace {

// The span borrows the characters of text, so the string must outlive its use. For a literal such
// as "test" it covers 4 bytes, without the terminating NUL.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string key_file(std::string_view key_line) {
  return "untrusted comment: minisign public key\n" + std::string(key_line) + "\n";
}

// Verifies data with key and signature file texts; "" when it verifies, else the error text.
std::string check(std::string_view key_text, std::string_view signature_text, std::span<const uint8_t> data) {
  // The stages run in order and stop at the first failure. Reading errors get a "key: " or
  // "signature: " prefix, while errors from verify stay bare, so a test can compare them directly
  // with the minisign constants and also see which stage refused the input.
  const auto key = minisign::read_public_key(key_text);
  if (!key) return "key: " + key.error().message;
  const auto signature = minisign::read_signature(signature_text);
  if (!signature) return "signature: " + signature.error().message;
  const auto verified = minisign::verify(*key, *signature, data);
  return verified ? "" : verified.error().message;
}

// The second line of a minisign file re-encoded with its first two bytes replaced.
std::string with_tag(std::string text, std::string_view tag) {
  // Only the two tag bytes change. The key id and the key or signature bytes after them are
  // encoded again as they were, so the line keeps its length and a refusal can only come from the
  // tag. The second line must be valid base64, since value() throws otherwise.
  const auto start = text.find('\n') + 1;
  const auto end = text.find_first_of("\r\n", start);
  auto bytes = base64::decode(std::string_view(text).substr(start, end - start)).value();
  bytes[0] = static_cast<uint8_t>(tag[0]);
  bytes[1] = static_cast<uint8_t>(tag[1]);
  return text.replace(start, end - start, base64::encode(bytes));
}

TEST(Minisign, ReferenceVectors) {
  std::ifstream file(VORLA_TESTDATA_DIR "/minisign/vectors.json");
  ASSERT_TRUE(file) << "missing test data";
  const auto data = nlohmann::json::parse(file);
  const auto original_key = data.at("public_key_base64").get<std::string>();
  // The published key file reads like the bare key line.
  const auto key = minisign::read_public_key(data.at("public_key_file").get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id, (minisign::KeyId{0x1f, 0xe8, 0xb4, 0x42, 0x18, 0x0f, 0x62, 0xe7}));

  // The fixed count keeps a shortened data file from passing with fewer cases checked.
  ASSERT_EQ(data.at("cases").size(), 6u);
  for (const auto& c : data.at("cases")) {
    const auto key_line = c.at("public_key_base64").get<std::string>();
    const auto message = c.at("message_utf8").get<std::string>();
    const auto result = check(key_file(key_line), c.at("signature_file").get<std::string>(), bytes_of(message));
    // An invalid case that uses a key other than the original must fail on the key id. An invalid
    // case with the original key has a matching id, so it must get as far as the signature check
    // and fail there.
    const std::string expected = c.at("expect_valid").get<bool>() ? ""
                                 : key_line != original_key       ? std::string(minisign::KEY_ID_MISMATCH)
                                                                  : std::string(minisign::VERIFICATION_FAILED);
    EXPECT_EQ(result, expected) << c.at("name");
  }
}

TEST(Minisign, MalformedFiles) {
  const std::string key_line = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  const std::string sig_line =
      "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/"
      "z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=";
  const std::string global = "y/rUw2y8/hOUYjZU71eHp/Wo1KZ40fGy2VJEDl34XMJM+TX48Ss/17u3IvIfbVR1FkZZSNCisQbuQY+bHwhEBg==";
  const std::string comment = "trusted comment: timestamp:1556193335\tfile:test";
  const std::string sig = "c\n" + sig_line + "\n" + comment + "\n" + global + "\n";
  // The undamaged texts must verify first; otherwise the failures below could come from the base
  // material instead of the one change each case makes.
  ASSERT_EQ(check(key_file(key_line), sig, bytes_of("test")), "");
  // No final line end, and CRLF line ends.
  EXPECT_EQ(check("c\n" + key_line, "c\n" + sig_line + "\n" + comment + "\n" + global, bytes_of("test")), "");
  EXPECT_EQ(check("c\r\n" + key_line + "\r\n", "c\r\n" + sig_line + "\r\n" + comment + "\r\n" + global + "\r\n",
                  bytes_of("test")),
            "");

  const std::string invalid = std::string(minisign::INVALID_ENCODING);
  struct Case {
    std::string name, text, error;
  };
  // The key line has 56 characters and decodes to 42 bytes. Cutting it to 55 and adding "!" keeps
  // the length, so only the alphabet is wrong; cutting it to 52 leaves whole base64 groups but 39
  // bytes, so only the size is wrong. "ED" is refused here although signatures may carry it.
  const std::vector<Case> keys = {
      {"empty", "", invalid},
      {"comment only", "untrusted comment: x\n", invalid},
      {"key line not base64", "c\n" + key_line.substr(0, 55) + "!\n", invalid},
      {"key line padded by a space", "c\n" + key_line + " \n", invalid},
      {"key line with a lone CR", "c\n" + key_line + "\r", invalid},
      {"key too short", "c\n" + key_line.substr(0, 52) + "\n", invalid},
      {"key of a signature's length", "c\n" + sig_line + "\n", invalid},
      {"key tag ED", with_tag(key_file(key_line), "ED"), std::string(minisign::UNSUPPORTED_ALGORITHM)},
      {"key tag XY", with_tag(key_file(key_line), "XY"), std::string(minisign::UNSUPPORTED_ALGORITHM)},
  };
  for (const auto& c : keys) {
    const auto key = minisign::read_public_key(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message, c.error) << c.name;
  }
  // The global signature has 88 characters for 64 bytes. Its first 84 are still valid base64 but
  // give 63 bytes, while dropping the first character leaves 87, which is not a multiple of four.
  const std::vector<Case> signatures = {
      {"empty", "", invalid},
      {"two lines", "c\n" + sig_line + "\n", invalid},
      {"three lines", "c\n" + sig_line + "\n" + comment + "\n", invalid},
      {"no trusted comment prefix", "c\n" + sig_line + "\ntimestamp:1\n" + global + "\n", invalid},
      {"prefix without its space", "c\n" + sig_line + "\ntrusted comment:x\n" + global + "\n", invalid},
      {"signature line of a key's length", "c\n" + key_line + "\n" + comment + "\n" + global, invalid},
      {"global signature short", "c\n" + sig_line + "\n" + comment + "\n" + global.substr(0, 84), invalid},
      {"global signature not base64", "c\n" + sig_line + "\n" + comment + "\n" + global.substr(1), invalid},
      {"lines swapped", "c\n" + comment + "\n" + sig_line + "\n" + global + "\n", invalid},
      {"tag Ex", with_tag(sig, "Ex"), std::string(minisign::UNSUPPORTED_ALGORITHM)},
      {"tag eD", with_tag(sig, "eD"), std::string(minisign::UNSUPPORTED_ALGORITHM)},
  };
  for (const auto& c : signatures) {
    const auto signature = minisign::read_signature(c.text);
    ASSERT_FALSE(signature) << c.name;
    EXPECT_EQ(signature.error().message, c.error) << c.name;
  }
}

#ifdef VORLA_MINISIGN

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, which then shows up as a parse error in the test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Keys and signatures made by the real minisign tool, in both of its signing modes.
class MinisignTool : public testing::Test {
 protected:
  void SetUp() override {
    // The size is 307207 bytes, an odd length rather than a multiple of a usual block size. The
    // fixed seed gives the same package on each run.
    package_.resize(300 * 1024 + 7);
    std::mt19937 random(11);
    for (auto& b : package_) b = static_cast<uint8_t>(random());
    // The stream is a temporary that closes at the end of this statement, so the package is
    // completely written before the tool signs it.
    std::ofstream(dir_.path() / "package.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(package_.data()), std::streamsize(package_.size()));
    for (const char* name : {"release", "other"}) {
      // -W creates the secret key without a password, so the later signing commands have nothing
      // to ask for.
      run("-G -W -p " + path(std::string(name) + ".pub") + " -s " + path(std::string(name) + ".key"));
    }
    // Without a mode flag the tool signs a hash of the package; -l selects the older mode that
    // signs the package itself.
    sign("release", "", "prehashed.minisig");
    sign("release", "-l", "legacy.minisig");
    sign("other", "", "other.minisig");
  }

  // The single quotes are for the shell that std::system starts; they hold as long as the path has
  // no single quote in it.
  std::string path(const std::string& name) const { return "'" + (dir_.path() / name).string() + "'"; }
  void run(const std::string& arguments) const {
    const std::string command = std::string(VORLA_MINISIGN) + " " + arguments + " </dev/null >/dev/null 2>&1";
    // ASSERT_EQ needs a function returning void and leaves only run(), so the caller goes on. When
    // this happens in SetUp, the test body is not run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void sign(const std::string& key, const std::string& mode, const std::string& signature) const {
    run("-S " + mode + " -s " + path(key + ".key") + " -m " + path("package.bin") + " -x " + path(signature) +
        " -t 'vorla 0.2.0'");
  }
  std::string file(const std::string& name) const { return read_file(dir_.path() / name); }

  test_support::TempDir dir_;
  std::vector<uint8_t> package_;
};

TEST_F(MinisignTool, BothModesVerifyAndTamperingFails) {
  const auto key = file("release.pub");
  for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
    SCOPED_TRACE(name);
    const auto signature = file(name);
    const auto parsed = minisign::read_signature(signature).value();
    EXPECT_EQ(parsed.prehashed, std::string(name) == "prehashed.minisig");
    EXPECT_EQ(parsed.trusted_comment, "vorla 0.2.0");
    EXPECT_EQ(check(key, signature, package_), "");

    auto tampered = package_;
    // Flips a single bit in the middle, at index 153603, leaving the size unchanged; the next
    // check changes the size instead by dropping the last byte.
    tampered[tampered.size() / 2] ^= 0x40;
    EXPECT_EQ(check(key, signature, tampered), minisign::VERIFICATION_FAILED);
    EXPECT_EQ(check(key, signature, std::span(package_).first(package_.size() - 1)), minisign::VERIFICATION_FAILED);

    auto comment = signature;
    // Both comments are 11 characters long and the package is unchanged, so only the global
    // signature, which covers the trusted comment, can catch this edit.
    comment.replace(comment.find("vorla 0.2.0"), 11, "vorla 9.2.0");
    EXPECT_EQ(check(key, comment, package_), minisign::VERIFICATION_FAILED);

    // The other mode's tag on the same signature bytes.
    const bool prehashed = parsed.prehashed;
    // The tag decides whether the package or its hash is checked, so the swapped tag is accepted
    // by the reader and the failure comes from verify.
    EXPECT_EQ(check(key, with_tag(signature, prehashed ? "Ed" : "ED"), package_), minisign::VERIFICATION_FAILED);
    EXPECT_EQ(check(key, with_tag(signature, "EX"), package_),
              "signature: " + std::string(minisign::UNSUPPORTED_ALGORITHM));

    EXPECT_EQ(check(file("other.pub"), signature, package_), minisign::KEY_ID_MISMATCH);
  }
}

TEST_F(MinisignTool, AnotherKeyUnderTheSameKeyIdFails) {
  auto other = minisign::read_public_key(file("other.pub")).value();
  const auto release = minisign::read_public_key(file("release.pub")).value();
  // Copying the id gets past the key id comparison, so the signature itself has to reject the
  // wrong key. The last check shows that the other key does verify its own signature and is not
  // simply broken.
  other.key_id = release.key_id;
  for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
    const auto signature = minisign::read_signature(file(name)).value();
    EXPECT_EQ(minisign::verify(other, signature, package_).error().message, minisign::VERIFICATION_FAILED);
  }
  EXPECT_TRUE(minisign::verify(minisign::read_public_key(file("other.pub")).value(),
                               minisign::read_signature(file("other.minisig")).value(), package_));
}

TEST_F(MinisignTool, EmptyPackage) {
  // Empties the file that SetUp wrote, because the tool reads the package from disk. package_
  // still holds the full data, so the checks pass an empty span instead.
  std::ofstream(dir_.path() / "package.bin", std::ios::trunc);
  sign("release", "", "empty.minisig");
  sign("release", "-l", "empty-legacy.minisig");
  EXPECT_EQ(check(file("release.pub"), file("empty.minisig"), {}), "");
  EXPECT_EQ(check(file("release.pub"), file("empty-legacy.minisig"), {}), "");
}

#endif

}  // namespace
}  // namespace vorla
