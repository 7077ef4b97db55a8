// The freedesktop form: a desktop entry for the scheme's MIME type in $XDG_DATA_HOME/applications,
// made the default in $XDG_CONFIG_HOME/mimeapps.list.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/environment.h"
#include "platform/scheme_layout.h"
#include "platform/scheme_registration.h"

namespace vorla::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_failure(const std::string& what, int code) {
  return fail(what + ": " + std::strerror(code), code);
}

fs::path home() {
  if (auto value = environment_variable("HOME"); value && !value->empty()) return *value;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// An XDG base directory: the variable when it holds an absolute path, else the fallback.
fs::path base_directory(const char* variable, const fs::path& fallback) {
  auto value = environment_variable(variable);
  if (value && !value->empty() && fs::path(*value).is_absolute()) return *value;
  return fallback;
}

std::vector<fs::path> directory_list(const char* variable, std::string_view fallback) {
  auto value = environment_variable(variable);
  std::string text = value && !value->empty() ? *value : std::string(fallback);
  std::vector<fs::path> dirs;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ':');) {
    if (!item.empty() && fs::path(item).is_absolute()) dirs.emplace_back(item);
  }
  return dirs;
}

fs::path data_home() { return base_directory("XDG_DATA_HOME", home() / ".local/share"); }
fs::path config_home() { return base_directory("XDG_CONFIG_HOME", home() / ".config"); }

// Nothing when the file does not exist.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return os_failure("cannot read " + path.string(), errno);
  }
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      close(fd);
      return os_failure("cannot read " + path.string(), code);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>{std::move(content)};
}

// Writes through a temporary file beside the target and a rename, so that readers see the old
// file or the new one and never a part. A symbolic link stays and its target is replaced.
Result<> write_atomically(fs::path path, const std::string& content) {
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    auto target = fs::canonical(path, error);
    if (!error) path = target;
  }
  fs::create_directories(path.parent_path(), error);
  if (error) return os_failure("cannot create " + path.parent_path().string(), error.value());

  mode_t mode = 0644;
  if (struct stat existing; stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::string temporary = path.string() + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return os_failure("cannot write " + path.string(), errno);
  auto abandon = [&](int code) {
    close(fd);
    unlink(temporary.c_str());
    return os_failure("cannot write " + path.string(), code);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    int code = errno;
    unlink(temporary.c_str());
    return os_failure("cannot write " + path.string(), code);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    unlink(temporary.c_str());
    return os_failure("cannot replace " + path.string(), code);
  }
  return {};
}

// Leaves the file untouched when it already holds `content`.
Result<> write_if_changed(const fs::path& path, const std::string& content) {
  auto existing = read_file(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing == content) return {};
  return write_atomically(path, content);
}

fs::path own_entry(const SchemeOwner& owner, std::string_view scheme) {
  return data_home() / "applications" / scheme::desktop_id(owner.identifier, scheme);
}

fs::path own_mimeapps() { return config_home() / "mimeapps.list"; }

// The mimeapps.list files in the order the freedesktop rules consult them.
std::vector<fs::path> mimeapps_files() {
  std::vector<std::string> desktops;
  if (auto current = environment_variable("XDG_CURRENT_DESKTOP")) {
    std::stringstream stream(*current);
    for (std::string item; std::getline(stream, item, ':');) {
      std::ranges::transform(item, item.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!item.empty()) desktops.push_back(item);
    }
  }
  std::vector<fs::path> folders = {config_home()};
  for (auto& dir : directory_list("XDG_CONFIG_DIRS", "/etc/xdg")) folders.push_back(dir);
  folders.push_back(data_home() / "applications");
  for (auto& dir : directory_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    folders.push_back(dir / "applications");

  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    for (const auto& desktop : desktops) files.push_back(folder / (desktop + "-mimeapps.list"));
    files.push_back(folder / "mimeapps.list");
  }
  return files;
}

std::optional<fs::path> installed_entry(const std::string& id) {
  std::vector<fs::path> folders = {data_home()};
  for (auto& dir : directory_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) folders.push_back(dir);
  for (const auto& folder : folders) {
    auto candidate = folder / "applications" / id;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> canonical_executable_path() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::error_code error;
    auto resolved = fs::canonical("/proc/self/exe", error);
    if (error) return os_failure("cannot determine the executable's path", error.value());
    return resolved.string();
  }();
  return path;
}

Result<> register_scheme(const SchemeOwner& owner, std::string_view scheme) {
  auto executable = canonical_executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto entry = scheme::desktop_entry(owner.product_name, owner.identifier, scheme, *executable);
  if (auto written = write_if_changed(own_entry(owner, scheme), entry); !written) return written;

  auto list = read_file(own_mimeapps());
  if (!list) return std::unexpected(list.error());
  std::string current = list->value_or("");
  std::string updated =
      scheme::with_default_handler(current, scheme::mime_type(scheme), scheme::desktop_id(owner.identifier, scheme));
  if (list->has_value() && updated == current) return {};
  return write_atomically(own_mimeapps(), updated);
}

Result<> unregister_scheme(const SchemeOwner& owner, std::string_view scheme) {
  auto list = read_file(own_mimeapps());
  if (!list) return std::unexpected(list.error());
  if (*list) {
    std::string updated = scheme::without_default_handler(**list, scheme::mime_type(scheme),
                                                          scheme::desktop_id(owner.identifier, scheme));
    if (updated != **list) {
      if (auto written = write_atomically(own_mimeapps(), updated); !written) return written;
    }
  }
  std::error_code error;
  fs::remove(own_entry(owner, scheme), error);
  if (error) return os_failure("cannot remove " + own_entry(owner, scheme).string(), error.value());
  return {};
}

Result<bool> is_scheme_registered(const SchemeOwner& owner, std::string_view scheme) {
  auto executable = canonical_executable_path();
  if (!executable) return std::unexpected(executable.error());
  std::string mime = scheme::mime_type(scheme);
  for (const auto& file : mimeapps_files()) {
    auto list = read_file(file);
    if (!list) return std::unexpected(list.error());
    if (!*list) continue;
    // The first listed entry that is installed is the default.
    for (const auto& id : scheme::default_handlers(**list, mime)) {
      auto path = installed_entry(id);
      if (!path) continue;
      if (id != scheme::desktop_id(owner.identifier, scheme)) return false;
      auto entry = read_file(*path);
      if (!entry) return std::unexpected(entry.error());
      return *entry && scheme::entry_value(**entry, "Desktop Entry", "Exec") == scheme::exec_line(*executable);
    }
  }
  return false;
}

}  // namespace vorla::platform
