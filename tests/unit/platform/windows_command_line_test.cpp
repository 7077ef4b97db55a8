/*
 * Checks how single arguments are quoted for a Windows command line and how a program name and its
 * arguments are joined into one line. One table of arguments drives two tests: the first compares
 * the quoted text with literals for both kinds of reader, and the second, on Windows alone, sends
 * the same arguments through the system's parser and expects them back. A row added to the table
 * is therefore also a round-trip case.
 */
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/utf8.h"
#endif

namespace vorla::platform {
namespace {

struct QuoteCase {
  std::string argument;
  // Result for the default reader. Before a quote the backslashes are doubled and one more escapes
  // the quote, so one backslash and a quote become three backslashes and a quote, and two become
  // five.
  std::string for_program;
  // Result for ArgumentReader::installer. A newline or a quote alone does not make it wrap the
  // word, while a blank, a tab, a "/" or an empty argument does.
  std::string for_installer;
};

const std::vector<QuoteCase> QUOTE_CASES = {
    {"plain", "plain", "plain"},
    {"", R"("")", R"("")"},
    {"two words", R"("two words")", R"("two words")"},
    {"tab\there", "\"tab\there\"", "\"tab\there\""},
    {"new\nline", "\"new\nline\"", "new\nline"},
    {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
    {R"(say"hi")", R"("say\"hi\"")", R"(say\"hi\")"},
    {R"(")", R"("\"")", R"(\")"},
    // Only the installer's reader takes a word with a "/" for a switch.
    {"a/b", "a/b", R"("a/b")"},
    // Backslashes are literal unless a quote follows them.
    {R"(C:\dir\file)", R"(C:\dir\file)", R"(C:\dir\file)"},
    {R"(C:\dir\)", R"(C:\dir\)", R"(C:\dir\)"},
    {R"(C:\my dir\file)", R"("C:\my dir\file")", R"("C:\my dir\file")"},
    {R"(a\b c)", R"("a\b c")", R"("a\b c")"},
    {R"(a\"b)", R"("a\\\"b")", R"(a\\\"b)"},
    {R"(a\\"b)", R"("a\\\\\"b")", R"(a\\\\\"b)"},
    // Trailing backslashes come before the closing quote.
    {R"(C:\my dir\)", R"("C:\my dir\\")", R"("C:\my dir\\")"},
    {R"(end\\ x\\)", R"("end\\ x\\\\")", R"("end\\ x\\\\")"},
    {R"(x y\\)", R"("x y\\\\")", R"("x y\\\\")"},
    {R"(\)", R"(\)", R"(\)"},
    {"https://example.com/?q=a%20b&x=\"y\"", R"("https://example.com/?q=a%20b&x=\"y\"")",
     R"("https://example.com/?q=a%20b&x=\"y\"")"},
};

TEST(WindowsCommandLine, QuotesArgumentsSoTheirReaderReadsThemBackUnchanged) {
  for (const auto& c : QUOTE_CASES) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.for_program) << c.argument;
    EXPECT_EQ(quote_windows_argument(c.argument, ArgumentReader::installer), c.for_installer) << c.argument;
  }
}

TEST(WindowsCommandLine, JoinsProgramAndArguments) {
  const std::vector<std::string> arguments = {"url.dll,FileProtocolHandler", "https://example.com/a b", ""};
  EXPECT_EQ(join_windows_command_line("rundll32.exe", arguments),
            R"(rundll32.exe url.dll,FileProtocolHandler "https://example.com/a b" "")");
  // The first word is read without backslash escapes: only a blank needs quotes.
  EXPECT_EQ(join_windows_command_line(R"(C:\Program Files\app\x.exe)", std::vector<std::string>{"a"}),
            R"("C:\Program Files\app\x.exe" a)");
  // With no arguments the line ends at the program name, without a trailing blank.
  EXPECT_EQ(join_windows_command_line(R"(C:\Windows\System32\rundll32.exe)", {}),
            R"(C:\Windows\System32\rundll32.exe)");
}

#ifdef _WIN32
// The system's own reader of command lines gives back exactly what went in.
TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  std::vector<std::string> arguments;
  for (const auto& c : QUOTE_CASES) arguments.push_back(c.argument);
  // UTF-8 for "grüß €": two-byte and three-byte characters plus a blank, so conversion and quoting
  // are tested together.
  arguments.push_back("gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
  std::u16string line = to_utf16(join_windows_command_line(R"(C:\Program Files\x.exe)", arguments));
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  ASSERT_NE(argv, nullptr);
  // The parser counts the program name too, hence the extra one and the i + 1 below.
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
  EXPECT_EQ(to_utf8(reinterpret_cast<const char16_t*>(argv[0])), R"(C:\Program Files\x.exe)");
  for (std::size_t i = 0; i < arguments.size(); ++i)
    EXPECT_EQ(to_utf8(reinterpret_cast<const char16_t*>(argv[i + 1])), arguments[i]) << i;
  // CommandLineToArgvW returns the pointers and strings in one block that the caller releases with
  // LocalFree, so argv must not be read after this.
  LocalFree(argv);
}
#endif

}  // namespace
}  // namespace vorla::platform
