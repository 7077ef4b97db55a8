// Domain to ASCII through ICU's UTS #46 implementation.
#include <unicode/uidna.h>

#include "base/idna.h"

namespace vorla::idna {
namespace {

// The UTS #46 objects are immutable and safe to share between threads.
const UIDNA* processor(bool be_strict) {
  // Both objects are opened once, on the first call in either mode, and are kept until the process
  // ends. A failed open leaves a null pointer that is not retried, which the caller has to check.
  static const UIDNA* const lax = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  static const UIDNA* const strict = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                               UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_USE_STD3_RULES,
                           &status);
  }();
  return be_strict ? strict : lax;
}

// ICU always checks hyphens and DNS lengths; the URL Standard wants them checked only when strict
// (hyphens never).
constexpr uint32_t HYPHEN_ERRORS = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// An empty label, as in "a..b", raises one of these, so it passes in lax mode and fails in strict
// mode.
constexpr uint32_t LENGTH_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

std::expected<std::string, IdnaError> domain_to_ascii(std::string_view domain, bool be_strict) {
  const UIDNA* idna = processor(be_strict);
  // ICU takes lengths as int32_t; this bound keeps both the input size and the larger buffer size
  // below within range.
  if (!idna || domain.size() > INT32_MAX / 4) return std::unexpected(IdnaError::invalid);
  std::string out(domain.size() + 64, '\0');
  // The second attempt is for a result that outgrew the first buffer. The status has to start
  // afresh each time, because ICU functions return at once when handed a failure code.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs. A buffer of exactly that size leaves no room
      // for a terminating NUL, which ICU treats as a warning and U_FAILURE lets through.
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(IdnaError::invalid);
    // Problems with the name itself are reported in info.errors while the status still says
    // success, so both must be checked. Hyphen errors are masked in both modes.
    uint32_t errors = info.errors & ~HYPHEN_ERRORS;
    if (!be_strict) errors &= ~LENGTH_ERRORS;
    if (errors != 0) return std::unexpected(IdnaError::invalid);
    // Cuts off the unused tail of the buffer, which would otherwise remain in the result as NUL
    // bytes.
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::unexpected(IdnaError::invalid);
}

}  // namespace vorla::idna
