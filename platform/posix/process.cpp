#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace vorla::platform {

namespace {

Error os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error(text, code);
}

}  // namespace

Result<uint32_t> run_and_wait(std::string_view program, std::span<const std::string> arguments) {
  std::string name(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(name.data());
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp reports a failed exec (a missing program, no permission) as its result.
  if (int error = posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ); error != 0)
    return std::unexpected(os_error(error));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return static_cast<uint32_t>(status);
}

}  // namespace vorla::platform
