// What installing an update needs of the operating system: the program's own path and launch
// arguments, the user's temporary folder, starting the installer and ending this process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

struct InstallerLaunch {
  std::filesystem::path file;
  std::string parameters;              // the arguments joined for a Windows command line
  std::vector<std::string> arguments;  // the same, one by one, for a direct start
};

// Windows: ShellExecuteW "open" with SW_SHOW; its outcome is not seen. POSIX: the file is made
// executable and started directly (posix_spawn) with `arguments`; a failure is returned.
Result<> start_installer(const InstallerLaunch& launch);

// Ends the process at once with `status`: no destructors, no atexit handlers.
[[noreturn]] void exit_now(int status);

}  // namespace vorla::platform
