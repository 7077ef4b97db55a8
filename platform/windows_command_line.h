// Windows command lines: the quoting that CommandLineToArgvW and the C runtime undo.
// Pure text work, so it is built and tested on every platform.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorla::platform {

// One argument as it must appear in a command line so that it is read back unchanged.
// An argument without blanks or quotes is left as it is; an empty one becomes "".
std::string quote_windows_argument(std::string_view argument);

// The program followed by its arguments, separated by single spaces. The program is written
// by the simpler rules that apply to the first word (quotes only group; backslashes are
// literal), so it is quoted only when it contains a blank.
std::string join_windows_command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace vorla::platform
