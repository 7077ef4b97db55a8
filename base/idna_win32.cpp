// Domain to ASCII through the system's IDNA (IdnToAscii, normaliz.dll).
//
// Windows implements IDNA2008 with its own mapping, which is close to but not exactly UTS #46;
// labels are converted one by one so that empty labels (a trailing dot, "a..b") are kept as the
// URL Standard keeps them instead of failing the whole name.
#include <windows.h>

#include <algorithm>

#include "base/idna.h"

namespace vorla::idna {
namespace {

std::wstring to_utf16(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict) {
  if (domain.size() > 0xFFFF) return std::unexpected(IdnaError::invalid);
  // Ill-formed UTF-8 would otherwise be replaced silently by the conversion.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), static_cast<int>(domain.size()), nullptr,
                          0) == 0 &&
      !domain.empty())
    return std::unexpected(IdnaError::invalid);
  const DWORD flags = be_strict ? IDN_USE_STD3_ASCII_RULES : 0;
  std::string out;
  size_t start = 0;
  for (;;) {
    // Full stops other than "." (U+3002 and friends) are left for IdnToAscii inside a label.
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (is_ascii(label)) {
      for (char c : label) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
    } else {
      const std::wstring wide = to_utf16(label);
      wchar_t ascii[256];
      const int n = IdnToAscii(flags, wide.data(), static_cast<int>(wide.size()), ascii, 256);
      if (n <= 0) return std::unexpected(IdnaError::invalid);
      for (int i = 0; i < n; ++i) {
        const wchar_t c = ascii[i];
        if (c == L'\0') break;
        if (c >= 0x80) return std::unexpected(IdnaError::invalid);
        out.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? (c | 0x20) : c));
      }
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace vorla::idna
