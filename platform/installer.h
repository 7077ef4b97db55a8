// What installing an update needs of the operating system: the program's own path and launch
// arguments, the user's temporary folder, starting the installer and ending this process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"

namespace vorla::platform {

// The running executable's path.
Result<std::filesystem::path> program_path();

// This process's command-line arguments, the program path first; characters that cannot be
// represented become U+FFFD.
std::vector<std::string> launch_arguments();

// The user's temporary folder.
Result<std::filesystem::path> temporary_folder();

// Windows: the system folder (GetSystemDirectoryW), which holds msiexec. POSIX: an error.
Result<std::filesystem::path> system_folder();

// The new folder an installer is written to and started from. POSIX: only this user can enter it
// (0700 whatever the umask, checked on its descriptor), and every entry is created new below that
// descriptor, never through a link: nobody else can put another file where the verified one was.
class InstallerFolder : public zip::Target {
 public:
  // Creates the folder at `path`; fails when anything is there already.
  static Result<std::unique_ptr<InstallerFolder>> create(const std::filesystem::path& path);
  ~InstallerFolder() override;

  const std::filesystem::path& path() const { return path_; }
  Result<> make_folder(std::string_view name) override;
  Result<> write_file(std::string_view name, const Fill& fill) override;
  // The names of its top-level entries, in the order the file system lists them.
  Result<std::vector<std::string>> names() const;

  struct Native;  // the platform's handle on the folder
  InstallerFolder(std::filesystem::path path, std::unique_ptr<Native> native);
  Native& native() const { return *native_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Native> native_;
};

struct InstallerLaunch {
  std::filesystem::path file;          // the installer in `folder`, or msiexec for an MSI
  std::string parameters;              // the arguments joined for a Windows command line
  std::vector<std::string> arguments;  // the same, one by one, for a direct start
  InstallerFolder* folder = nullptr;   // where the installer was written
};

// Windows: ShellExecuteW "open" with SW_SHOW; its outcome is not seen. POSIX: the installer is
// opened in its folder, made executable and started through that descriptor with `arguments`; once
// it runs, the folder is removed. A failure to start is returned.
Result<> start_installer(const InstallerLaunch& launch);

// Removes the installer folder at `path` if it is one of this user's that only it can enter:
// what an earlier run could not remove. Windows: nothing (the installer runs from there).
void remove_installer_folder(const std::filesystem::path& path);

// Ends the process at once with `status`: no destructors, no atexit handlers.
[[noreturn]] void exit_now(int status);

}  // namespace vorla::platform
