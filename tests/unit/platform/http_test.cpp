/*
 * Checks which Content-Length texts become an unsigned 64-bit number and which give nothing, and
 * the phrase for a status code.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

namespace vorla::platform::http {
namespace {

TEST(HttpTexts, ContentLengthAndReasonPhrases) {
  EXPECT_EQ(content_length("1234"), 1234u);
  EXPECT_EQ(content_length("+7"), 7u);
  EXPECT_EQ(content_length("0"), 0u);
  // The largest value that fits; one more, in the list below, gives nullopt instead of wrapping to
  // 0.
  EXPECT_EQ(content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "12 3", " 12", "1e3", "0x10", "18446744073709551616", "\xc3\xa9"})
    EXPECT_EQ(content_length(bad), std::nullopt) << bad;
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(100), "Continue");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace vorla::platform::http
