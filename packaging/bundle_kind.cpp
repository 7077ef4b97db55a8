// Records how a finished program was packaged: overwrites the three kind letters of its one
// bundle-kind marker. Runs on the build machine, on any target's binaries.
//
//   vorla-bundle-kind <file> <DEB|RPM|APP|MSI|NSS>
//
// The file is replaced through a new file renamed over it, so a failed run leaves it as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"

namespace {

// The marker is this prefix followed by three upper-case letters (see updates/manifest.cpp).
constexpr std::string_view PREFIX = "VORLA_BUNDLE_KIND_MARKER";
// Each kind has exactly three letters, so replacing one with another keeps the file's length and
// every offset in it.
constexpr std::array<std::string_view, 5> KINDS = {"DEB", "RPM", "APP", "MSI", "NSS"};
// Larger than any program we package; a bound on what is read.
constexpr off_t MAX_SIZE = off_t{1} << 30;

int fail(const std::string& text) {
  vorla::log_line("vorla-bundle-kind", text);
  return 1;
}

std::string os_error(const std::string& what, int code) { return what + ": " + std::strerror(code); }

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool read_regular_file(const std::string& path, std::string& content, mode_t& mode, std::string& error) {
  // A symbolic link at the path is refused, because the later rename would replace the link and
  // not the program it points to.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = os_error("cannot open " + path, errno);
    return false;
  }
  struct stat info {};
  // Checked on the open descriptor, not the path, so the answers hold for the very file that is
  // read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_SIZE) {
    error = path + " is not a regular file of at most 1 GiB";
    close(fd);
    return false;
  }
  // Permission, set-id and sticky bits without the file type; replace_file() puts them on the new
  // file.
  mode = info.st_mode & 07777;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes before the expected size means that the file has shrunk since fstat.
    if (n <= 0) {
      error = n < 0 ? os_error("cannot read " + path, errno) : path + " changed while it was read";
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return true;
}

bool replace_file(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
  // Made in the same folder, since rename cannot cross file systems; mkstemp fills in the X's in
  // place.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = os_error("cannot write beside " + path, errno);
    return false;
  }
  std::size_t done = 0;
  int code = 0;
  while (done < content.size() && code == 0) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write leaves both counters as they were, so the loop simply tries again.
    if (n < 0 && errno != EINTR) code = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file for its owner only, so the old mode has to be set. The data is synced
  // before the rename, so that the name does not come to stand for contents not yet on disk.
  if (code == 0 && (fchmod(fd, mode) != 0 || fsync(fd) != 0)) code = errno;
  // Closed in every case, but an earlier error is the one reported.
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && rename(temporary.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    unlink(temporary.c_str());
    error = os_error("cannot replace " + path, code);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: vorla-bundle-kind <file> <DEB|RPM|APP|MSI|NSS>");
  const std::string path = argv[1];
  const std::string_view kind = argv[2];
  bool known = false;
  for (auto k : KINDS) known = known || k == kind;
  if (!known) return fail("unknown bundle kind \"" + std::string(kind) + "\"; expected DEB, RPM, APP, MSI or NSS");

  std::string content;
  mode_t mode = 0;
  std::string error;
  if (!read_regular_file(path, content, mode, error)) return fail(error);

  std::size_t found = std::string::npos;
  int count = 0;
  for (auto at = content.find(PREFIX); at != std::string::npos; at = content.find(PREFIX, at + 1)) {
    std::size_t letters = at + PREFIX.size();
    // Later matches lie even closer to the end, so none of them could have room for three letters
    // either.
    if (letters + 3 > content.size()) break;
    // A bare copy of the prefix is not a marker and does not count.
    if (!is_upper(content[letters]) || !is_upper(content[letters + 1]) || !is_upper(content[letters + 2])) continue;
    ++count;
    // Offset of the letters, not of the prefix: a 24-character prefix at 100 gives 124.
    found = letters;
  }
  if (count == 0) return fail("no bundle-kind marker in " + path);
  if (count > 1) return fail(std::to_string(count) + " bundle-kind markers in " + path + "; expected exactly one");

  // Already the wanted kind, so the file is not rewritten and a repeated run succeeds.
  if (content.compare(found, 3, kind) == 0) return 0;
  content.replace(found, 3, kind);
  if (!replace_file(path, content, mode, error)) return fail(error);
  return 0;
}
