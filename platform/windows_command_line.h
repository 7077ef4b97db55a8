// Windows command lines: the quoting that CommandLineToArgvW and the C runtime undo.
// Pure text work, so it is built and tested on every platform.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorla::platform {

// Whose reading of the command line an argument is quoted for.
enum class ArgumentReader {
  // CommandLineToArgvW and the C runtime: an argument without blanks or quotes is left as it is.
  program,
  // The NSIS installer's parameters: NSIS takes an unquoted word with a "/" for one of its own
  // switches, so such a word is quoted as well; a quote is escaped, quoted word or not.
  installer,
};

// One argument as it must appear in a command line so that `reader` reads it back unchanged.
// An empty one becomes "".
std::string quote_windows_argument(std::string_view argument, ArgumentReader reader = ArgumentReader::program);

// The program followed by its arguments, separated by single spaces. The program is written
// by the simpler rules that apply to the first word (quotes only group; backslashes are
// literal), so it is quoted only when it contains a blank.
std::string join_windows_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace vorla::platform
