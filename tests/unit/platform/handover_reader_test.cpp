/*
 * Feeds a HandoverReader with pieces of a message as a connection might deliver them and checks
 * the state and payload it ends in. A message is complete at its first NUL or when the sender
 * closes, and too long once it exceeds the limit given to the constructor. The payload is compared
 * only for complete messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handover_reader.h"

namespace vorla::platform {
namespace {

using namespace std::string_literals;
using State = HandoverReader::State;

struct ReaderCase {
  const char* name;
  std::vector<std::string> pieces;  // as they arrive
  bool ends;                        // the sender closes its side after them
  State state;
  std::string payload;
};

TEST(HandoverReaderTest, CollectsUpToTheNul) {
  // As long as the limit passed to the reader below. The NUL does not count towards it: 16 bytes
  // and a NUL are complete, 17 bytes are too long even if a NUL follows.
  const std::string at_limit(16, 'a');
  const ReaderCase cases[] = {
      {"in one piece", {"/w|vorla|x\0"s}, false, State::complete, "/w|vorla|x"},
      {"the NUL in a later piece", {"/w|vor", "la|x", "\0"s}, false, State::complete, "/w|vorla|x"},
      {"bytes after the NUL are not part of it", {"/w|a\0tail"s, "more"}, false, State::complete, "/w|a"},
      {"still reading without a NUL", {"/w|a"}, false, State::reading, ""},
      {"the end without a NUL ends it", {"/w|a"}, true, State::complete, "/w|a"},
      {"nothing at all", {}, true, State::complete, ""},
      {"exactly the limit, then the NUL", {at_limit, "\0"s}, false, State::complete, at_limit},
      {"one byte over the limit", {at_limit, "b\0"s}, false, State::too_long, ""},
      {"over the limit in one piece", {at_limit + "bb"}, false, State::too_long, ""},
      {"too long stays too long at the end", {at_limit + "b"}, true, State::too_long, ""},
  };
  for (const auto& c : cases) {
    HandoverReader reader(16);
    // Feeding goes on after the reader is complete or has given up, so the cases also show that
    // later pieces and the end leave a final state unchanged.
    for (const auto& piece : c.pieces) reader.feed(piece);
    if (c.ends) reader.end();
    EXPECT_EQ(reader.state(), c.state) << c.name;
    if (c.state == State::complete) {
      EXPECT_EQ(reader.payload(), c.payload) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorla::platform
