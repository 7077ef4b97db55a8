// The freedesktop form: a desktop entry for the scheme's MIME type in $XDG_DATA_HOME/applications,
// made the default in $XDG_CONFIG_HOME/mimeapps.list.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/environment.h"
#include "platform/safe_file.h"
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

// The program's own entry: rewritten only when it differs, so that an unchanged registration
// leaves the file alone. Whatever else is at its path (a link, a FIFO, a file of another's) is
// replaced, never written through or waited on.
Result<> write_entry(const fs::path& path, const std::string& content) {
  auto existing = read_regular_file(path, scheme::DESKTOP_ENTRY_MAX_BYTES, FinalLink::refuse);
  if (existing && *existing == content) return {};
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return os_failure("cannot create " + path.parent_path().string(), error.value());
  return replace_file(path, content);
}

// The user's own mimeapps.list, changed by `change`. Dotfile managers keep it as a link into a
// folder of theirs: the file the link leads to is updated and the link stays.
Result<> update_mimeapps(const FileChange& change) {
  fs::path list = config_home() / "mimeapps.list";
  // Read through the link first, so that a failure names the file the user knows.
  if (auto readable = read_regular_file(list, scheme::MIMEAPPS_LIST_MAX_BYTES, FinalLink::follow); !readable)
    return std::unexpected(readable.error());
  std::error_code error;
  if (fs::is_symlink(list, error)) {
    if (auto target = fs::weakly_canonical(list, error); !error) list = target;
  }
  fs::create_directories(list.parent_path(), error);
  if (error) return os_failure("cannot create " + list.parent_path().string(), error.value());
  return update_file(list, scheme::MIMEAPPS_LIST_MAX_BYTES, change);
}

// A file of another program's or of the system (read only): nothing when it does not exist.
Result<std::optional<std::string>> read_shared_file(const fs::path& path, std::size_t max_bytes) {
  return read_regular_file(path, max_bytes, FinalLink::follow);
}

fs::path own_entry(const SchemeOwner& owner, std::string_view scheme) {
  return data_home() / "applications" / scheme::desktop_id(owner.identifier, scheme);
}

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
  if (auto problem = scheme::unusable_in_desktop_entry(*executable))
    return fail("cannot register the URL scheme " + std::string(scheme) + ": " + *problem);
  auto entry = scheme::desktop_entry(owner.product_name, owner.identifier, scheme, *executable);
  if (auto written = write_entry(own_entry(owner, scheme), entry); !written) return written;

  std::string mime = scheme::mime_type(scheme), id = scheme::desktop_id(owner.identifier, scheme);
  return update_mimeapps([&](const std::optional<std::string>& list) {
    return scheme::with_default_handler(list.value_or(""), mime, id);
  });
}

Result<> unregister_scheme(const SchemeOwner& owner, std::string_view scheme) {
  std::string mime = scheme::mime_type(scheme), id = scheme::desktop_id(owner.identifier, scheme);
  auto updated = update_mimeapps([&](const std::optional<std::string>& list) -> std::optional<std::string> {
    if (!list) return std::nullopt;
    return scheme::without_default_handler(*list, mime, id);
  });
  if (!updated) return updated;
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
    auto list = read_shared_file(file, scheme::MIMEAPPS_LIST_MAX_BYTES);
    if (!list) return std::unexpected(list.error());
    if (!*list) continue;
    // The first listed entry that is installed is the default.
    for (const auto& id : scheme::default_handlers(**list, mime)) {
      auto path = installed_entry(id);
      if (!path) continue;
      if (id != scheme::desktop_id(owner.identifier, scheme)) return false;
      auto entry = read_shared_file(*path, scheme::DESKTOP_ENTRY_MAX_BYTES);
      if (!entry) return std::unexpected(entry.error());
      return *entry && scheme::entry_value(**entry, "Desktop Entry", "Exec") == scheme::exec_line(*executable);
    }
  }
  return false;
}

}  // namespace vorla::platform
