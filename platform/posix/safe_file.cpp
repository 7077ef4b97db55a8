#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"
#include "platform/random.h"
#include "platform/safe_file.h"

namespace vorla::platform {

namespace {

using posix::UniqueFd;

std::unexpected<Error> failure(std::string_view what, const std::filesystem::path& file, int code) {
  return fail(std::string(what) + " " + file.string() + ": " + std::strerror(code), code);
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno), errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                     FinalLink final_link) {
  auto not_regular = [&] { return fail("cannot read " + file.string() + ": not a regular file"); };
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(open(file.c_str(), flags));
  if (!fd) {
    int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>{};
    if (code == ELOOP && final_link == FinalLink::refuse) {
      if (struct stat link; lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return not_regular();
    }
    return failure("cannot read", file, code);
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return failure("cannot read", file, errno);
  if (!S_ISREG(status.st_mode)) return not_regular();
  auto too_large = [&] {
    return fail("cannot read " + file.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) return too_large();

  // The size may change while the file is read: the bound holds for what is read, too.
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16384];
  while (true) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read", file, errno);
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(content)};
}

Result<bool> replace_file_if(const std::filesystem::path& file, std::string_view content,
                             const std::function<bool()>& still_current) {
  // A regular file keeps its permissions; anything else is replaced by a file of the usual mode.
  mode_t mode = 0666;
  bool keep_mode = false;
  if (struct stat existing; lstat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
    keep_mode = true;
  }

  // Created exclusively under a name nobody can guess, so nothing can be waiting at it.
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = random_hex(8);
    if (!suffix) return std::unexpected(suffix.error());
    temporary = file;
    temporary += "." + *suffix + ".tmp";
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 3)) return failure("cannot write", file, errno);
  }
  int code = 0;
  if (auto written = write_all(fd, content); !written) code = static_cast<int>(written.error().os_code);
  // Exactly the old permissions, whatever the umask.
  if (code == 0 && keep_mode && fchmod(fd, mode) != 0) code = errno;
  if (code == 0 && fsync(fd) != 0) code = errno;
  if (close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    unlink(temporary.c_str());
    return failure("cannot write", file, code);
  }

  if (still_current && !still_current()) {
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    int code = errno;
    unlink(temporary.c_str());
    return failure("cannot replace", file, code);
  }
  // The rename itself reaches the disk with the folder's entry.
  auto folder = file.parent_path();
  if (UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    fsync(dir.get());
  }
  return true;
}

}  // namespace vorla::platform
