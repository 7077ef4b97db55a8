// windows.h first: bcrypt.h relies on its types.
#include <windows.h>

#include <bcrypt.h>

#include "platform/random.h"

namespace vorla::platform {

Result<void> fill_random(std::span<std::byte> out) {
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()),
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) return std::unexpected("BCryptGenRandom failed with status " + std::to_string(status));
  return {};
}

}  // namespace vorla::platform
