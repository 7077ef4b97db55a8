/*
 * Checks the byte format that carries a working directory and an argument list as one string:
 * fields joined by bars, then a NUL. Encoder and decoder have separate tables because they are not
 * exact inverses. The encoder escapes no bar, so a bar inside a field comes back as a field
 * boundary, and each side treats invalid UTF-8 in its own way. The last test sends the encoder's
 * output through the decoder with values that avoid both differences.
 */
#include "platform/handover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::platform {
namespace {

using namespace std::string_literals;

// The UTF-8 bytes of U+FFFD, which decoding puts in place of invalid input.
const std::string FFFD = "\xEF\xBF\xBD";

struct EncodeCase {
  const char* name;
  std::string working_directory;
  std::vector<std::string> arguments;
  // Expected payloads need the `s` suffix: converting a plain literal would stop at the NUL and
  // lose it.
  std::string payload;
};

TEST(HandoverTest, Encodes) {
  const EncodeCase cases[] = {
      {"no arguments beyond the program",
       "/home/ann",
       {"/opt/vorla/vorla-desktop"},
       "/home/ann|/opt/vorla/vorla-desktop\0"s},
      {"a deep link",
       "C:\\Users\\ann",
       {"vorla.exe", "vorla://auth?code=a|b"},
       "C:\\Users\\ann|vorla.exe|vorla://auth?code=a|b\0"s},
      {"a bar in the directory is sent as is", "/tmp/a|b", {"vorla"}, "/tmp/a|b|vorla\0"s},
      {"an empty directory", "", {"vorla"}, "|vorla\0"s},
      {"a directory that is not UTF-8 is sent empty", "/tmp/\xFF", {"vorla"}, "|vorla\0"s},
      {"arguments are not checked", "/", {"vorla", "\xFF", ""}, "/|vorla|\xFF|\0"s},
      {"no arguments at all", "/", {}, "/\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_handover(c.working_directory, c.arguments), c.payload) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  std::string payload;
  // Arguments come first in the initializers below, the reverse of the payload's order.
  Handover handover;
};

TEST(HandoverTest, Decodes) {
  // E2 82 begins a valid three-byte sequence, so the cut piece gives one replacement. C0 AF, ED A0
  // 80 and F4 90 80 80 break off at once, so each byte gives its own: two, three and four.
  const DecodeCase cases[] = {
      {"program only", "/home/ann|/opt/vorla/vorla-desktop\0"s, {{"/opt/vorla/vorla-desktop"}, "/home/ann"}},
      {"a deep link", "/|vorla|vorla://auth?code=x\0"s, {{"vorla", "vorla://auth?code=x"}, "/"}},
      {"a bar in the directory becomes leading arguments", "/tmp/a|b|vorla\0"s, {{"b", "vorla"}, "/tmp/a"}},
      {"a bar in an argument splits it", "/|vorla|x|y\0"s, {{"vorla", "x", "y"}, "/"}},
      {"an empty directory", "|vorla\0"s, {{"vorla"}, ""}},
      {"empty arguments are kept", "/|vorla||\0"s, {{"vorla", "", ""}, "/"}},
      {"nothing after the directory", "/home\0"s, {{}, "/home"}},
      {"an empty payload", ""s, {{}, ""}},
      {"only a NUL", "\0"s, {{}, ""}},
      {"without its NUL", "/|vorla"s, {{"vorla"}, "/"}},
      {"stops at the first NUL", "/|vorla\0|more\0"s, {{"vorla"}, "/"}},
      {"a stray byte", "/|\xFF|x\0"s, {{FFFD, "x"}, "/"}},
      {"a truncated sequence is one replacement", "/|a\xE2\x82|b\0"s, {{"a" + FFFD, "b"}, "/"}},
      {"an overlong form, byte by byte", "/|\xC0\xAF\0"s, {{FFFD + FFFD}, "/"}},
      {"a surrogate, byte by byte", "/|\xED\xA0\x80\0"s, {{FFFD + FFFD + FFFD}, "/"}},
      {"beyond U+10FFFF", "/|\xF4\x90\x80\x80\0"s, {{FFFD + FFFD + FFFD + FFFD}, "/"}},
      {"invalid bytes in the directory", "/tmp/\xFE|vorla\0"s, {{"vorla"}, "/tmp/" + FFFD}},
      {"valid text of every length",
       "/\xC3\xA9|\xE2\x82\xAC|\xF0\x9F\x98\x80\0"s,
       {{"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, "/\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_handover(c.payload), c.handover) << c.name;
  }
}

TEST(HandoverTest, RoundTripsWhatHoldsNoBar) {
  // The bar is present only as %7C, which passes through undecoded.
  std::vector<std::string> arguments = {"/opt/vorla/vorla-desktop", "vorla://auth?code=%7C&x=1", "", "caf\xC3\xA9"};
  auto handover = decode_handover(encode_handover("/home/ann", arguments));
  EXPECT_EQ(handover.working_directory, "/home/ann");
  EXPECT_EQ(handover.arguments, arguments);
}

}  // namespace
}  // namespace vorla::platform
