/*
 * Passes the URL to xdg-open as its only argument and returns the exit code.
 */
#include "platform/system_opener.h"

#include <string>

namespace vorla::platform {

Result<uint32_t> run_system_opener(std::string_view url) {
  const std::string arguments[] = {std::string(url)};
  return run_and_wait("xdg-open", arguments);
}

}  // namespace vorla::platform
