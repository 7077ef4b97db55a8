// UTF-8 <-> UTF-16 as the Win32 code uses it for every wide-character call.
#include "platform/win32/system_text.h"

#include <gtest/gtest.h>

namespace vorla::platform::win32 {
namespace {

TEST(SystemText, RoundTripsEveryPlane) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"Vorla", L"Vorla"},
      {"C:\\Users\\J\xC3\xBCrgen\\AppData", L"C:\\Users\\J\u00FCrgen\\AppData"},
      {"\xE2\x80\x93\xE6\x97\xA5\xE6\x9C\xAC", L"\u2013\u65E5\u672C"},
      {"\xF0\x9F\x98\x80 x", L"\xD83D\xDE00 x"},  // outside the BMP: a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(to_wide(c.utf8), c.utf16);
    EXPECT_EQ(from_wide(c.utf16), c.utf8);
  }
}

TEST(SystemText, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(to_wide("a\xFF"
                    "b"),
            L"a\uFFFDb");
  EXPECT_EQ(to_wide("a\xC3"), L"a\uFFFD");
  EXPECT_EQ(from_wide(std::wstring(L"a\xD800"
                                   L"b")),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace vorla::platform::win32
