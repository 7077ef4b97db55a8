// libFuzzer target for the hand-over payload decoder: no crash; what comes out is valid UTF-8 with
// no "|" or NUL inside a piece; joining the pieces again gives the decoded text; and a decoded
// hand-over without bars survives encoding and decoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/handover.h"
#include "platform/utf8.h"

using namespace vorla::platform;

static void check_piece(const std::string& piece) {
  if (!is_valid_utf8(piece) || piece.find('|') != std::string::npos || piece.find('\0') != std::string::npos) {
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const Handover handover = decode_handover(payload);
  check_piece(handover.working_directory);
  std::string joined = handover.working_directory;
  for (const auto& argument : handover.arguments) {
    check_piece(argument);
    joined += '|';
    joined += argument;
  }
  if (joined != to_valid_utf8(payload.substr(0, payload.find('\0')))) std::abort();
  if (decode_handover(encode_handover(handover.working_directory, handover.arguments)) != handover) std::abort();
  return 0;
}
