/*
 * Rebuilds the process's argument list, program name first, by splitting the kernel's
 * null-separated command line; if that cannot be opened, the list is empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/process_arguments.h"

namespace vorla::platform {

std::vector<std::string> process_arguments() {
  std::string content;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
    close(fd);
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    // Empty arguments are kept: a, NUL, NUL, b, NUL gives three entries.
    arguments.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace vorla::platform
