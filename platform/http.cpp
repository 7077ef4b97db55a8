#include "platform/http.h"

#include <algorithm>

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

}  // namespace vorla::platform::http
