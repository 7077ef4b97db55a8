/*
 * Flattens a launch's working directory and arguments into one text and splits it again; the two
 * directions mirror each other as long as no piece holds a bar or a NUL.
 */
#include "platform/handover.h"

#include "base/utf8.h"
#include "platform/utf8.h"

namespace vorla::platform {

std::string encode_handover(std::string_view working_directory, std::span<const std::string> arguments) {
  std::string payload(is_valid_utf8(working_directory) ? working_directory : std::string_view());
  for (const auto& argument : arguments) {
    payload += '|';
    payload += argument;
  }
  payload += '\0';
  return payload;
}

Handover decode_handover(std::string_view payload) {
  std::string text = to_valid_utf8(payload.substr(0, payload.find('\0')));
  Handover handover;
  std::string_view rest = text;
  auto bar = rest.find('|');
  handover.working_directory = rest.substr(0, bar);
  // Runs once per bar: "/home|app|" yields the arguments "app" and "", while "/home" without a bar
  // yields none.
  while (bar != std::string_view::npos) {
    rest.remove_prefix(bar + 1);
    bar = rest.find('|');
    handover.arguments.emplace_back(rest.substr(0, bar));
  }
  return handover;
}

}  // namespace vorla::platform
