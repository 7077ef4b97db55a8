/*
 * Checks a URL's scheme against an allow list, passes the URL to the system opener, and turns a
 * failed start or a non-zero exit code into an error text.
 */
#include "src/lib/open_external.h"

#include <algorithm>
#include <charconv>

#include "base/url.h"
#include "platform/system_opener.h"

namespace vorla::shell {

bool is_external_scheme(std::string_view scheme) {
  return std::ranges::find(EXTERNAL_SCHEMES, scheme) != EXTERNAL_SCHEMES.end();
}

Result<std::string> external_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return std::unexpected(std::string(url::message(parsed.error())));
  if (!is_external_scheme(parsed->scheme()))
    return std::unexpected("scheme not allowed: " + std::string(parsed->scheme()));
  // The parser's own serialisation is handed on instead of the caller's text, so what was checked
  // is what gets opened.
  return parsed->href();
}

std::string exit_code_text(uint32_t code) {
  // Codes with the top bit set, as NTSTATUS errors have, print in hex: 0xC0000005 gives "exit
  // code: 0xc0000005", while 1 gives "exit code: 1".
  bool high = (code & 0x80000000u) != 0;
  // Room enough for either base: at most 8 hex digits, or 10 decimal ones for 2147483647.
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, code, high ? 16 : 10).ptr;
  return std::string(high ? "exit code: 0x" : "exit code: ") + std::string(digits, end);
}

Result<void> open_external(std::string_view url) {
  auto target = external_url(url);
  if (!target) return std::unexpected(target.error());
  auto ended = platform::run_system_opener(*target);
  if (!ended)
    return std::unexpected("failed to start system opener: " + ended.error().message + " (os error " +
                           std::to_string(ended.error().os_code) + ")");
  if (*ended != 0) return std::unexpected("system opener exited with status " + exit_code_text(*ended));
  return {};
}

}  // namespace vorla::shell
