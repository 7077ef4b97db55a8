// Domain to ASCII through ICU's UTS #46 implementation.
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "base/idna.h"
#include "platform/idna_uts46.h"

namespace vorla::idna {
namespace {

// The option bits go to uidna_openUTS46 without translation, so a differing value has to stop the
// build.
static_assert(uts46::USE_STD3_RULES == UIDNA_USE_STD3_RULES && uts46::CHECK_BIDI == UIDNA_CHECK_BIDI &&
              uts46::CHECK_CONTEXTJ == UIDNA_CHECK_CONTEXTJ &&
              uts46::NONTRANSITIONAL_TO_ASCII == UIDNA_NONTRANSITIONAL_TO_ASCII &&
              uts46::NONTRANSITIONAL_TO_UNICODE == UIDNA_NONTRANSITIONAL_TO_UNICODE);
// ICU's error bits are likewise passed on as they are.
static_assert(uts46::error::EMPTY_LABEL == UIDNA_ERROR_EMPTY_LABEL &&
              uts46::error::LABEL_TOO_LONG == UIDNA_ERROR_LABEL_TOO_LONG &&
              uts46::error::DOMAIN_NAME_TOO_LONG == UIDNA_ERROR_DOMAIN_NAME_TOO_LONG &&
              uts46::error::LEADING_HYPHEN == UIDNA_ERROR_LEADING_HYPHEN &&
              uts46::error::TRAILING_HYPHEN == UIDNA_ERROR_TRAILING_HYPHEN &&
              uts46::error::HYPHEN_3_4 == UIDNA_ERROR_HYPHEN_3_4);
static_assert(uts46::BUFFER_OVERFLOW == U_BUFFER_OVERFLOW_ERROR);

// The UTS #46 objects are immutable and safe to share between threads.
const UIDNA* processor(bool be_strict) {
  // Opened on first use and kept for the life of the process. `status` is not looked at because a
  // failed open returns null, which is then kept as well: domain_to_ascii answers `invalid` on
  // every later call for that mode.
  static const UIDNA* const lax = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(uts46::options(false), &status);
  }();
  static const UIDNA* const strict = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(uts46::options(true), &status);
  }();
  return be_strict ? strict : lax;
}

}  // namespace

std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = processor(be_strict);
  if (!idna) return std::unexpected(IdnaError::invalid);
  // Adapts ICU to the shared code's signature. Faults in the name arrive as bits in `errors`,
  // failures of the call itself in `status`, so both must be handed back.
  return uts46::domain_to_ascii(
      domain, be_strict,
      [idna](const char* in, int32_t length, char* out, int32_t capacity, uint32_t& errors, int32_t& status) {
        // The initializer fills in the structure's size, which ICU checks before it writes there.
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode code = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna, in, length, out, capacity, &info, &code);
        errors = info.errors;
        status = code;
        return n;
      });
}

// Asks the ICU library in use at run time; Unicode 15.1 would give 15.
Implementation implementation() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return {.name = "ICU", .nontransitional = true, .unicode_major = version[0]};
}

}  // namespace vorla::idna
