/*
 * Finds the user's configuration and download folders and creates files under names not yet taken.
 * Both lookups prefer an environment or configuration setting and fall back to a fixed name below
 * the home folder. downloads_folder calls roaming_data_folder to locate user-dirs.dirs, and has
 * user_dir parse the text it reads there. Failures come back as errors, but an unusable
 * user-dirs.dirs only leads to the default.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"

namespace vorla::platform {

namespace {

std::unexpected<Error> os_failure(int error) { return fail(std::strerror(error), error); }

std::optional<std::filesystem::path> home_folder() {
  if (auto home = environment_variable("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // sysconf returns -1 when the system states no limit, and 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into the local buffer, so it is copied into a path before the buffer goes
    // away.
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The value of `XDG_<NAME>_DIR="..."` in the text of user-dirs.dirs: "$HOME/..." or an absolute path, with
// backslash escapes; nothing when the line is missing or malformed.
std::optional<std::filesystem::path> user_dir(std::string_view dirs, std::string_view key,
                                              const std::filesystem::path& home) {
  std::istringstream lines{std::string(dirs)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    // The key must open the line and be followed directly by an equals sign and a quote, which
    // passes over comments, indented lines and longer names.
    if (!rest.starts_with(key) || !rest.substr(key.size()).starts_with("=\"")) continue;
    // For XDG_DOWNLOAD_DIR="$HOME/Get" this drops 16 + 2 characters and leaves $HOME/Get" for the
    // loop, which stops at the closing quote.
    rest.remove_prefix(key.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size() && !closed; ++i) {
      if (rest[i] == '"')
        closed = true;
      else if (rest[i] == '\\' && i + 1 < rest.size())
        value += rest[++i];
      else
        value += rest[i];
    }
    // The first line that matches decides: if it is malformed, later lines with the same key are
    // not tried.
    if (!closed) return std::nullopt;
    if (value == "$HOME") return home;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

vorla::Result<std::filesystem::path> roaming_data_folder() {
  // A relative value is invalid by the base directory rules and is ignored.
  if (auto configured = environment_variable("XDG_CONFIG_HOME"); configured && configured->starts_with('/')) {
    return std::filesystem::path(*configured);
  }
  if (auto home = home_folder()) return *home / ".config";
  return fail("the user's configuration folder is unknown");
}

vorla::Result<std::filesystem::path> downloads_folder() {
  auto home = home_folder();
  if (!home) return fail("the user's home folder is unknown");
  if (auto config = roaming_data_folder()) {
    // A dozen short lines; a file that cannot be read safely counts as missing. It may be a link
    // that the user's dotfile tools keep.
    constexpr std::size_t USER_DIRS_MAX_BYTES = 64 << 10;
    auto dirs = read_regular_file(*config / "user-dirs.dirs", USER_DIRS_MAX_BYTES, FinalLink::follow);
    // Both the read and the optional inside it must hold a value; otherwise control falls through
    // to ~/Downloads.
    if (dirs && *dirs) {
      if (auto configured = user_dir(**dirs, "XDG_DOWNLOAD_DIR", *home)) return *configured;
    }
  }
  return *home / "Downloads";
}

vorla::Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& name) {
  constexpr int MAX_TRIES = 1000;
  for (int n = 0; n < MAX_TRIES; ++n) {
    std::filesystem::path file = folder / name;
    // The number goes before the last extension only: "report.pdf" becomes "report (1).pdf", and
    // "a.tar.gz" becomes "a.tar (1).gz".
    if (n > 0) file.replace_filename(name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
    // O_CREAT with O_EXCL tests for the name and creates the file in one step, so two processes
    // cannot both claim it; a separate existence check would leave a gap.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      close(fd);
      return file;
    }
    // Only a taken name is worth another number; errors such as a missing folder are returned at
    // once.
    if (errno != EEXIST) return os_failure(errno);
  }
  return fail("no free name for " + name.string() + " in " + folder.string());
}

}  // namespace vorla::platform
