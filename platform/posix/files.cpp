#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> os_failure(int error) { return fail(std::strerror(error), error); }

}  // namespace

vorla::Result<std::filesystem::path> roaming_data_folder() {
  // A relative value is invalid by the base directory rules and is ignored.
  if (auto configured = environment_variable("XDG_CONFIG_HOME"); configured && configured->starts_with('/')) {
    return std::filesystem::path(*configured);
  }
  if (auto home = environment_variable("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config";
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir) / ".config";
  }
  return fail("the user's configuration folder is unknown");
}

vorla::Result<void> replace_file(const std::filesystem::path& file, std::string_view content) {
  // One fixed name: a temporary file that a crash left behind is simply overwritten next time.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_failure(errno);
  auto abandon = [&](int error) {
    close(fd);
    unlink(temporary.c_str());
    return os_failure(error);
  };
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return os_failure(error);
  }
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    return os_failure(error);
  }
  // The rename itself reaches the disk with the folder's entry.
  auto folder = file.parent_path();
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace vorla::platform
