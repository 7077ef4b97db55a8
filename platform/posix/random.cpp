/*
 * Fills the span from the kernel's random source, looping because getrandom may deliver fewer
 * bytes than asked or be interrupted; an empty span succeeds without a call.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace vorla::platform {

Result<void> fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vorla::platform
