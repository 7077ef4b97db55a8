#include "platform/http.h"

#include <algorithm>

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

std::string too_large_text(std::size_t max_body) {
  return "the response is larger than " + std::to_string(max_body) + " bytes";
}

std::string url_for_error(std::string_view url) { return excerpt(url, 200); }

}  // namespace vorla::platform::http
