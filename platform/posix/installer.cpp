#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/installer.h"
#include "platform/utf8.h"

extern char** environ;

namespace vorla::platform {

namespace {

std::unexpected<Error> os_failure(int code) {
  return fail(std::error_code(code, std::generic_category()).message(), code);
}

// Invalid UTF-8 becomes U+FFFD, byte by byte of each bad sequence.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  auto wide = to_utf16(bytes);
  return to_utf8(wide).value_or(std::string());
}

}  // namespace

Result<std::filesystem::path> program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message(), error.value());
  return path;
}

std::vector<std::string> launch_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(lossy_utf8(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return arguments;
}

Result<std::filesystem::path> temporary_folder() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  if (error) return fail(error.message(), error.value());
  return path;
}

Result<std::filesystem::path> system_folder() { return fail("there is no Windows system folder here"); }

Result<> start_installer(const InstallerLaunch& launch) {
  const std::string file = launch.file.string();
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return os_failure(errno);
  if (::chmod(file.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) return os_failure(errno);

  std::vector<std::string> copies = launch.arguments;
  std::vector<char*> argv;
  std::string name = file;
  argv.push_back(name.data());
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int error = posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ); error != 0)
    return os_failure(error);
  return {};
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace vorla::platform
