#include "host/page_call.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace vorla::host {

namespace {

std::optional<uint16_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint16_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

bool is_high_surrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites "\uXXXX" escapes of unpaired surrogates as "\uFFFD"; everything else stays.
std::string with_paired_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    auto unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
    if (!unit || (!is_high_surrogate(*unit) && !is_low_surrogate(*unit))) {
      out.append(text.substr(i, 2));  // an escape that the reader judges itself
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (auto next = hex4(text, i + 8); next && is_low_surrogate(*next)) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out += "\\uFFFD";
    i += 5;
  }
  return out;
}

// Whether `text` has a "\uXXXX" escape of a surrogate, paired or not: most calls have none, and
// are read as they are rather than copied first.
bool has_surrogate_escape(std::string_view text) {
  for (auto i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i + 2)) {
    if (text[i + 1] != 'u') continue;
    auto unit = hex4(text, i + 2);
    if (unit && (is_high_surrogate(*unit) || is_low_surrogate(*unit))) return true;
  }
  return false;
}

// The deepest nesting of arrays and objects, stopping as soon as it passes `limit`. Brackets in
// strings do not count; the text need not be valid JSON (the parser judges that).
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<PageCall> read_page_call(std::string_view body) {
  // Any frame can send a call: what it may make this process hold is bounded before parsing.
  if (body.size() > MAX_PAGE_CALL_BYTES) {
    return std::unexpected("page call too large: over " + std::to_string(MAX_PAGE_CALL_BYTES) + " bytes");
  }
  if (nesting_depth(body, MAX_PAGE_CALL_DEPTH) > MAX_PAGE_CALL_DEPTH) {
    return std::unexpected("page call nested too deeply: over " + std::to_string(MAX_PAGE_CALL_DEPTH) + " levels");
  }
  auto json = has_surrogate_escape(body)
                  ? nlohmann::json::parse(with_paired_surrogates(body), nullptr, /*allow_exceptions=*/false)
                  : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected("malformed page call: not JSON");
  if (!json.is_object()) return std::unexpected("malformed page call: not an object");
  auto command = json.find("cmd");
  if (command == json.end() || !command->is_string()) return std::unexpected("malformed page call: no command");

  PageCall call;
  call.command = command->get<std::string>();
  if (auto bytes = json.find("bytes"); bytes != json.end()) {
    call.bytes = true;
  } else if (auto args = json.find("args"); args != json.end()) {
    call.args = std::move(*args);
  } else {
    call.args = nlohmann::json::object();
  }
  return call;
}

}  // namespace vorla::host
