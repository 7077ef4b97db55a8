// windows.h first: bcrypt.h and ntsecapi.h rely on its types.
#include <windows.h>

#include <bcrypt.h>
#include <ntsecapi.h>

#include <cstdio>

#include "platform/random.h"

namespace vorla::platform {

Result<void> fill_random(std::span<std::byte> out) {
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status == 0) return {};
  // The older generator is still there on systems where the preferred one cannot be opened.
  if (RtlGenRandom(out.data(), static_cast<ULONG>(out.size()))) return {};
  char text[96];
  std::snprintf(text, sizeof text, "getrandom failed: BCryptGenRandom status 0x%08lx, RtlGenRandom failed",
                static_cast<unsigned long>(status));
  return fail(text, static_cast<int64_t>(status));
}

}  // namespace vorla::platform
