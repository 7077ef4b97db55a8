/*
 * Creates a private folder for an installer, writes files into it, starts a program from it and
 * removes it, and also reports the running program's path, arguments and temporary folder.
 * create() opens the folder once, and later calls reach its entries relative to that descriptor.
 * Subfolders must be made before files are written into them; start_installer comes last, as it
 * removes the folder once the exec has succeeded. remove_installer_folder does the same job from a
 * path alone. Failures carry an error text, mostly with the errno value, but removal is best
 * effort and silent.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/installer.h"
#include "platform/posix/unique_fd.h"
#include "platform/utf8.h"

// POSIX leaves this declaration to the program; fexecve needs it to pass the environment on.
extern char** environ;

namespace vorla::platform {

using posix::UniqueFd;

// The descriptor stays with the folder itself, even when its path is renamed or replaced.
struct InstallerFolder::Native {
  UniqueFd fd;
};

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

// The folder `relative` ("a/b", or "" for `parent` itself) below `parent`, never through a link.
Result<UniqueFd> open_folder(int parent, std::string_view relative) {
  // Opening "." gives a descriptor of its own, so the loop can replace it at each step without
  // closing the caller's `parent`.
  UniqueFd folder(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (folder && !relative.empty()) {
    const auto slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    // O_NOFOLLOW guards only the last component of a path, hence one component per call: "a/b"
    // opens a, then b inside a. An empty component, as in "a//b", fails with ENOENT.
    folder = UniqueFd(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  if (!folder) return os_failure(errno);
  return folder;
}

// The folder below `root` that holds `name`, and the name's last component.
Result<std::pair<UniqueFd, std::string>> parent_of(int root, std::string_view name) {
  // "a/b/c.txt" gives the open folder a/b and "c.txt"; a bare "c.txt" gives the root itself. The
  // last component is not checked for existence.
  const auto slash = name.rfind('/');
  auto parent = open_folder(root, slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  return std::pair{std::move(*parent), std::string(name.substr(slash == std::string_view::npos ? 0 : slash + 1))};
}

// Empties the folder open as `folder`, links removed as links.
void remove_contents(int folder) {
  // closedir will close the descriptor given to fdopendir, while `folder` is still needed for the
  // unlinkat calls, so the listing gets its own. Ownership is released only once fdopendir has
  // succeeded.
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!entries) return;
  (void)listing.release();
  while (dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW again, in case the entry was replaced by a link since fstatat looked. If it
      // can't be opened, the removal below is still tried and works for an empty folder.
      if (UniqueFd inner(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); inner)
        remove_contents(inner.get());
      (void)::unlinkat(folder, entry->d_name, AT_REMOVEDIR);
    } else {
      (void)::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

// Removes the folder at `path`, open as `folder`.
void remove_folder(const std::filesystem::path& path, int folder) {
  // Only the last step goes by path, and rmdir takes nothing but an empty folder, so another one
  // put at that path keeps its contents.
  remove_contents(folder);
  (void)::rmdir(path.c_str());
}

}  // namespace

InstallerFolder::InstallerFolder(std::filesystem::path path, std::unique_ptr<Native> native)
    : path_(std::move(path)), native_(std::move(native)) {}
InstallerFolder::~InstallerFolder() = default;

Result<std::unique_ptr<InstallerFolder>> InstallerFolder::create(const std::filesystem::path& path) {
  // Fails with EEXIST when anything is there already, a dangling link included, so an existing
  // folder is never adopted.
  if (::mkdir(path.c_str(), 0700) != 0) return os_failure(errno);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  // Where the temporary folder lets others rename entries, what is there now may not be ours.
  if (info.st_uid != ::geteuid()) return os_failure(EPERM);
  // The umask can only have taken bits away: exactly 0700.
  if (::fchmod(fd.get(), 0700) != 0) return os_failure(errno);
  return std::make_unique<InstallerFolder>(path, std::make_unique<Native>(std::move(fd)));
}

// Makes the last component only: the folders above it must exist, and a name already taken is an
// error.
Result<> InstallerFolder::make_folder(std::string_view name) {
  auto parent = parent_of(native_->fd.get(), name);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->first.get(), parent->second.c_str(), 0700) != 0) return os_failure(errno);
  return {};
}

Result<> InstallerFolder::write_file(std::string_view name, const Fill& fill) {
  auto parent = parent_of(native_->fd.get(), name);
  if (!parent) return std::unexpected(parent.error());
  // O_EXCL refuses a name that exists, even as a link, so nothing is overwritten. The file is not
  // executable yet; start_installer sets that.
  UniqueFd file(::openat(parent->first.get(), parent->second.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(errno);
  int error = 0;
  // `fill` gets no result from the sink, so the first write error is kept in `error` and later
  // pieces are dropped. A short write goes on with the rest: 4 of 10 bytes written leaves a span
  // of 6. A write of 0 bytes becomes EIO, or the loop could spin forever.
  auto filled = fill([&](std::span<const uint8_t> piece) {
    while (error == 0 && !piece.empty()) {
      const ssize_t written = ::write(file.get(), piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0)
        error = written < 0 ? errno : EIO;
      else
        piece = piece.subspan(static_cast<std::size_t>(written));
    }
  });
  // The producer's own failure wins over a write error. What was written so far stays in the
  // folder.
  if (!filled) return filled;
  // Some file systems report a failed write only on close, so its result counts. Releasing first
  // keeps the destructor from closing the descriptor twice.
  if (error == 0 && ::close(file.release()) != 0) error = errno;
  if (error != 0) return os_failure(error);
  return {};
}

Result<std::vector<std::string>> InstallerFolder::names() const {
  UniqueFd listing(::openat(native_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!entries) return os_failure(errno);
  (void)listing.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared here and read before closedir can change it.
  errno = 0;
  while (dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(entries);
  if (error != 0) return os_failure(error);
  return names;
}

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
    // Each argument ends with a NUL. "prog", NUL, NUL, "x", NUL gives "prog", "" and "x": empty
    // arguments are kept, and the last NUL adds none. An unreadable file gives an empty list.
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
  if (!launch.folder) return fail("there is no installer folder");
  const int folder = launch.folder->native().fd.get();
  // Only the file name counts for opening, so the installer must lie directly in the folder; the
  // full path serves as argv[0].
  const std::string name = launch.file.filename().string();
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return os_failure(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  // Checked on the open descriptor, which is also the one executed, so replacing the name
  // afterwards changes nothing.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return os_failure(EPERM);
  if (::fchmod(file.get(), 0700) != 0) return os_failure(errno);
  // A script's interpreter opens it again as /dev/fd/N, so its descriptor must outlive the exec;
  // a binary's need not, and is not handed on.
  char head[2] = {};
  const bool script = ::pread(file.get(), head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';

  // argv points into `copies` and `program`, which must not change from here on. It is all built
  // before the fork, because the child may not allocate memory.
  std::vector<std::string> copies = launch.arguments;
  std::string program = launch.file.string();
  std::vector<char*> argv{program.data()};
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd reader(report[0]), writer(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return os_failure(errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    if (script) ::fcntl(file.get(), F_SETFD, 0);
    ::fexecve(file.get(), argv.data(), environ);
    const int error = errno;
    (void)!::write(writer.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent's own write end must go first, or the read below would never see the end of the
  // pipe after a successful exec.
  writer.reset();
  int error = 0;
  ssize_t got;
  do got = ::read(reader.get(), &error, sizeof error);
  while (got < 0 && errno == EINTR);
  // Bytes mean the exec failed and the child is exiting, so it is reaped here and the folder is
  // left for the caller. End of file means the program is running, and it is not waited for.
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    return os_failure(error);
  }
  // It runs from its descriptor now: nothing of the folder is needed any more.
  remove_folder(launch.folder->path(), folder);
  return {};
}

void remove_installer_folder(const std::filesystem::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return;
  // Accepts only what create() leaves behind. The mask includes the setuid, setgid and sticky
  // bits, so 0755 is refused and 01700 too.
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return;
  remove_folder(path, folder.get());
}

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers, so output
// still held there has to be written first.
void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace vorla::platform
