// Domain to ASCII on Windows. Windows 10 1903 and later ship ICU as icu.dll: it is loaded at run
// time and used with the same UTS #46 options and error policy as the ICU build, so that both
// systems convert alike. Older systems (and Wine) have only IdnToAscii (normaliz.dll), which
// implements IDNA2008 with its own mapping and transitional processing: close to, but not exactly,
// UTS #46 as the URL Standard wants it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/idna.h"
#include "platform/idna_uts46.h"

namespace vorla::idna {
namespace {

// The parts of ICU's C API used here, declared from its documented signatures.
struct UIDNA;
struct UIDNAInfo {
  int16_t size = sizeof(UIDNAInfo);
  int8_t is_transitional_different = 0;
  int8_t reserved_b3 = 0;
  uint32_t errors = 0;
  int32_t reserved_i2 = 0;
  int32_t reserved_i3 = 0;
};
static_assert(sizeof(UIDNAInfo) == 16);
using UErrorCode = int;
using OpenUts46 = UIDNA* (*)(uint32_t options, UErrorCode* status);
using Close = void (*)(UIDNA* idna);
using NameToAsciiUtf8 = int32_t (*)(const UIDNA* idna, const char* name, int32_t length, char* dest, int32_t capacity,
                                    UIDNAInfo* info, UErrorCode* status);
using GetUnicodeVersion = void (*)(uint8_t version[4]);

struct SystemIcu {
  NameToAsciiUtf8 name_to_ascii;
  const UIDNA* lax;
  const UIDNA* strict;
  int unicode_major;
};

template <class Function>
Function symbol(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loaded once and kept for the life of the process. Only System32 is searched: a DLL of that name
// beside the executable or in the working directory must not be picked up.
const std::optional<SystemIcu>& system_icu() {
  static const std::optional<SystemIcu> icu = []() -> std::optional<SystemIcu> {
    const HMODULE module = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::nullopt;
    const auto open = symbol<OpenUts46>(module, "uidna_openUTS46");
    const auto close = symbol<Close>(module, "uidna_close");
    const auto name_to_ascii = symbol<NameToAsciiUtf8>(module, "uidna_nameToASCII_UTF8");
    if (open && close && name_to_ascii) {
      UErrorCode lax_status = 0, strict_status = 0;
      UIDNA* const lax = open(uts46::options(false), &lax_status);
      UIDNA* const strict = open(uts46::options(true), &strict_status);
      if (lax && strict) {
        uint8_t version[4] = {};
        if (const auto get_version = symbol<GetUnicodeVersion>(module, "u_getUnicodeVersion")) get_version(version);
        return SystemIcu{name_to_ascii, lax, strict, version[0]};
      }
      if (lax) close(lax);
      if (strict) close(strict);
    }
    FreeLibrary(module);
    return std::nullopt;
  }();
  return icu;
}

std::expected<std::string, IdnaError> icu_to_ascii(const SystemIcu& icu, std::string_view domain, bool be_strict) {
  const UIDNA* idna = be_strict ? icu.strict : icu.lax;
  return uts46::domain_to_ascii(
      domain, be_strict,
      [&](const char* in, int32_t length, char* out, int32_t capacity, uint32_t& errors, int32_t& status) {
        UIDNAInfo info;
        UErrorCode code = 0;
        const int32_t n = icu.name_to_ascii(idna, in, length, out, capacity, &info, &code);
        errors = info.errors;
        status = code;
        return n;
      });
}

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

// Labels are converted one by one so that empty labels (a trailing dot, "a..b") are kept as the
// URL Standard keeps them instead of failing the whole name.
std::expected<std::string, IdnaError> idn_to_ascii(std::string_view domain, bool be_strict) {
  if (domain.size() > 0xFFFF) return std::unexpected(IdnaError::invalid);
  // Ill-formed UTF-8 would otherwise be replaced silently by the conversion.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.data(), static_cast<int>(domain.size()), nullptr, 0) ==
          0 &&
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

}  // namespace

std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict) {
  if (const auto& icu = system_icu()) return icu_to_ascii(*icu, domain, be_strict);
  return idn_to_ascii(domain, be_strict);
}

Implementation implementation() {
  if (const auto& icu = system_icu())
    return {.name = "icu.dll", .nontransitional = true, .unicode_major = icu->unicode_major};
  return {.name = "IdnToAscii", .nontransitional = false, .unicode_major = 0};
}

}  // namespace vorla::idna
