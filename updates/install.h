// The installation of a downloaded, verified release: the installer written to a folder of its
// own and started with its arguments, the process ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"
#include "updates/client.h"
#include "updates/download.h"
#include "updates/errors.h"

namespace vorla::updates {

// What the installation asks of the operating system; tests replace it.
struct InstallSystem {
  std::function<Result<std::filesystem::path>()> temporary_folder = platform::temporary_folder;
  std::function<std::optional<std::string>(const char*)> environment;  // default: the process's
  std::function<Result<std::filesystem::path>()> system_folder = platform::system_folder;
  std::function<Result<>(const platform::InstallerLaunch&)> start = platform::start_installer;
  std::function<void(int)> exit = [](int status) { platform::exit_now(status); };
  // The installation's diagnostic lines, each the text after "updater: " (one when the installer
  // cannot be started after the clean-up). Default: log_line("updater", text).
  std::function<void(const std::string& text)> write_line;
};

// Writes the installer to a new temporary folder, runs the pre-exit clean-up, starts it and ends
// the process; a ZIP package must hold exactly one installer at its top level. Comes back only
// with an error (or when `system.exit` returns, in tests), and starts nothing once the
// application has begun to end (`update.unless_ending`). Once the clean-up
// has run, the process ends even when the installer cannot be started: the clean-up let go of
// what a running instance holds (the single-instance guard among it), so carrying on would leave
// an instance that later launches cannot find. It then writes one line first.
Result<> install_package(std::span<const uint8_t> package, const AvailableUpdate& update,
                         const InstallSystem& system = {});

// download_package, then install_package.
Result<> apply_update(const AvailableUpdate& update, const OnChunk& on_chunk, const OnFinished& on_finished);

enum class PackageKind { Zip, Nsis, Msi };
// Tells the kind from the leading bytes; nothing for an unknown kind.
std::optional<PackageKind> package_kind(std::span<const uint8_t> package);

// Escapes one launch argument for the MSI property LAUNCHAPPARGS.
std::string escape_msi_property_argument(std::string_view argument);

// The launch arguments handed on for the program's next start: `launch_args` without the first,
// the program path, and without any argument holding a double quote. Neither installer's command
// line carries one unchanged: NSIS's parser has no escape for it (a quote ends the quoted token,
// and what follows is read as its switches), and LAUNCHAPPARGS passes msiexec's property syntax
// and then the program's own command-line splitting, which read quotes differently. No real launch
// argument holds one (Windows paths cannot; a browser percent-encodes it in a link). `write_line`
// gets one line (the text after "updater: ") for each argument left out.
std::vector<std::string> restart_arguments(std::span<const std::string> launch_args,
                                           const std::function<void(const std::string& text)>& write_line);

// The installer's arguments, in order, in both forms a start takes them.
struct InstallerArguments {
  std::vector<std::string> arguments;  // one by one, for a direct start
  std::string parameters;              // as the installer's command line: the parameter text of a Windows start
};
// `launch_args` are without the program path.
InstallerArguments nsis_arguments(InstallMode mode, std::span<const std::string> launch_args,
                                  std::span<const std::string> installer_args);
InstallerArguments msi_arguments(InstallMode mode, const std::string& installer_path,
                                 std::span<const std::string> launch_args, std::span<const std::string> installer_args);

// "<product>-<version>-updater-" and six random ASCII letters and digits.
Result<std::string> temporary_folder_name(std::string_view product, std::string_view version);
// Whether `name` has that form, for any version.
bool is_temporary_folder_name(std::string_view name, std::string_view product);

// Removes the folders of earlier installations that could not be removed once their installer
// had started (platform::remove_installer_folder decides which are this user's own).
void remove_leftover_folders(std::string_view product, const InstallSystem& system = {});

}  // namespace vorla::updates
