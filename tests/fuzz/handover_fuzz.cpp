// libFuzzer target for the hand-over payload decoder: no crash; what comes out is valid UTF-8 with
// no "|" or NUL inside a piece; joining the pieces again gives the decoded text; and a decoded
// hand-over without bars survives encoding and decoding unchanged. And for the Linux instance's
// reader of a connection's bytes: fed in pieces cut where the first byte says, it ends as reading
// the whole at once says it should (up to the NUL, or too long past its limit).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/handover.h"
#include "platform/handover_reader.h"
#include "base/utf8.h"
#include "platform/utf8.h"

using namespace vorla::platform;
using vorla::to_valid_utf8;

static void check_piece(const std::string& piece) {
  if (!is_valid_utf8(piece) || piece.find('|') != std::string::npos || piece.find('\0') != std::string::npos) {
    std::abort();
  }
}

static void check_reader(std::string_view bytes, std::size_t limit, unsigned piece_size) {
  HandoverReader reader(limit);
  for (std::size_t at = 0; at < bytes.size(); at += piece_size) reader.feed(bytes.substr(at, piece_size));
  const std::size_t nul = bytes.find('\0');
  const std::string_view wanted = bytes.substr(0, nul);
  if (wanted.size() > limit) {
    if (reader.state() != HandoverReader::State::too_long || reader.end() != HandoverReader::State::too_long) {
      std::abort();
    }
    return;
  }
  if (reader.state() !=
      (nul == std::string_view::npos ? HandoverReader::State::reading : HandoverReader::State::complete)) {
    std::abort();
  }
  if (reader.end() != HandoverReader::State::complete || reader.payload() != wanted) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (size > 0) {
    const unsigned piece_size = data[0] % 16 + 1;
    check_reader(payload.substr(1), data[0] % 64, piece_size);
    check_reader(payload.substr(1), MAX_HANDOVER_BYTES, piece_size);
  }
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
