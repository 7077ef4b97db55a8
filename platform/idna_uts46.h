// Domain to ASCII through ICU's UTS #46 C API, shared by the ICU library build and Windows' own
// icu.dll: the options, the policy on ICU's error bits and the call itself. The values are those of
// ICU's stable C API; idna_icu.cpp checks them against ICU's header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/idna.h"

namespace vorla::idna::uts46 {

// uidna_openUTS46 options.
inline constexpr uint32_t USE_STD3_RULES = 0x2;
inline constexpr uint32_t CHECK_BIDI = 0x4;
inline constexpr uint32_t CHECK_CONTEXTJ = 0x8;
inline constexpr uint32_t NONTRANSITIONAL_TO_ASCII = 0x10;
inline constexpr uint32_t NONTRANSITIONAL_TO_UNICODE = 0x20;

constexpr uint32_t options(bool be_strict) {
  return CHECK_BIDI | CHECK_CONTEXTJ | NONTRANSITIONAL_TO_ASCII | NONTRANSITIONAL_TO_UNICODE |
         (be_strict ? USE_STD3_RULES : 0);
}

// UIDNAInfo error bits that are not always fatal.
namespace error {
inline constexpr uint32_t EMPTY_LABEL = 0x1;
inline constexpr uint32_t LABEL_TOO_LONG = 0x2;
inline constexpr uint32_t DOMAIN_NAME_TOO_LONG = 0x4;
inline constexpr uint32_t LEADING_HYPHEN = 0x8;
inline constexpr uint32_t TRAILING_HYPHEN = 0x10;
inline constexpr uint32_t HYPHEN_3_4 = 0x20;
}  // namespace error

// UErrorCode U_BUFFER_OVERFLOW_ERROR; any status above zero is a failure.
inline constexpr int32_t BUFFER_OVERFLOW = 15;

// ICU always checks hyphens and DNS lengths; the URL Standard wants them checked only when strict
// (hyphens never).
constexpr bool acceptable(uint32_t errors, bool be_strict) {
  errors &= ~(error::LEADING_HYPHEN | error::TRAILING_HYPHEN | error::HYPHEN_3_4);
  if (!be_strict) errors &= ~(error::EMPTY_LABEL | error::LABEL_TOO_LONG | error::DOMAIN_NAME_TOO_LONG);
  return errors == 0;
}

// name_to_ascii(in, in_length, out, capacity, errors&, status&) -> length wraps
// uidna_nameToASCII_UTF8 with the processor for be_strict, passing out UIDNAInfo's errors and the
// UErrorCode.
template <class NameToAscii>
std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict,
                                                      NameToAscii name_to_ascii) {
  if (domain.size() > INT32_MAX / 4) return std::unexpected(IdnaError::invalid);
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t errors = 0;
    int32_t status = 0;
    const int32_t length = name_to_ascii(domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), errors, status);
    if (status == BUFFER_OVERFLOW) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (status > 0 || !acceptable(errors, be_strict)) return std::unexpected(IdnaError::invalid);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::unexpected(IdnaError::invalid);
}

}  // namespace vorla::idna::uts46
