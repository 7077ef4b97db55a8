#include "platform/windows_command_line.h"

namespace vorla::platform {

std::string quote_windows_argument(std::string_view argument, ArgumentReader reader) {
  const std::string_view quoted_for = reader == ArgumentReader::program ? " \t\n\v\"" : " \t/";
  const bool quote = argument.empty() || argument.find_first_of(quoted_for) != std::string_view::npos;
  std::string out;
  out.reserve(argument.size() + 2);
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: double them there and escape
    // the quote itself; elsewhere they stand for themselves.
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A closing quote follows, so trailing backslashes must be doubled too.
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
  return out;
}

std::string join_windows_command_line(std::string_view program, std::span<const std::string> arguments) {
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const auto& argument : arguments) {
    line += ' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace vorla::platform
