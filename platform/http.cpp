/*
 * Supplies the helpers an HTTP client needs for reading response headers and wording errors; it
 * transfers nothing itself. Header lookup goes through one comparison that ignores ASCII case, and
 * announced_length builds on that lookup. Content-Length has two readers with different rules:
 * announced_length takes a whole response and saturates on overflow, while content_length takes a
 * bare value and rejects a number it cannot hold. No state is kept between calls.
 */
#include "platform/http.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/excerpt.h"

namespace vorla::platform::http {

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds only A to Z, so the result does not depend on the locale and bytes above 127 must
    // match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<uint64_t> announced_length(const Response& response) {
  // Comes first because a transfer coding overrides Content-Length in HTTP, so a length sent
  // beside it must not be used.
  if (response.header("Transfer-Encoding")) return std::nullopt;
  const auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // Saturating keeps a value such as 99999999999999999999 apart from a missing length: it still
  // compares as huge.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  // For an unsigned target from_chars takes neither spaces nor a sign, and the end check refuses
  // leftovers: "12a" stops at "a" and gives none.
  if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::optional<uint64_t> content_length(std::string_view value) {
  for (char c : value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  // Drops a single plus: "+42" reads as 42, "++42" fails the digit test and "+" alone ends up
  // empty.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t total = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that total never wraps. With total at 1844674407370955161, a
    // digit 5 lands exactly on UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

std::string_view reason_phrase(int status) {
  struct Phrase {
    int status;
    std::string_view text;
  };
  static constexpr Phrase PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search, so the table's order does not affect the result.
  const auto found = std::ranges::find(PHRASES, status, &Phrase::status);
  return found == std::end(PHRASES) ? "<unknown status code>" : found->text;
}

std::string short_body_text(uint64_t received, uint64_t announced) {
  return "the body ended after " + std::to_string(received) + " of the " + std::to_string(announced) +
         " bytes its Content-Length announced";
}

std::string too_large_text(std::size_t max_body) {
  return "the response is larger than " + std::to_string(max_body) + " bytes";
}

std::string url_for_error(std::string_view url) { return excerpt(url, 200); }

}  // namespace vorla::platform::http
