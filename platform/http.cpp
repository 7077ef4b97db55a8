#include "platform/http.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/excerpt.h"

namespace vorla::platform::http {

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      return lower(x) == lower(y);
    });
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<uint64_t> announced_length(const Response& response) {
  if (response.header("Transfer-Encoding")) return std::nullopt;
  const auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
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
