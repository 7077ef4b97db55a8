// Download, signature verification and installation of an offered release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer.h"
#include "updates/client.h"
#include "updates/update_error.h"

namespace vorla::updates {

// Called per piece of the body with its length and the announced total length (if any).
using OnChunk = std::function<void(std::size_t length, std::optional<uint64_t> total)>;
using OnFinished = std::function<void()>;

// The downloaded package: one buffer, grown by realloc. glibc moves a large block by remapping its
// pages (mremap) rather than copying them, so that a download without a Content-Length does not
// hold the package twice while the buffer moves, as a growing std::vector would.
class PackageBuffer {
 public:
  // False when the memory cannot be had; the buffer is then unchanged.
  bool reserve(std::size_t capacity);
  bool append(std::span<const uint8_t> piece);

  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  std::size_t size() const { return size_; }
  operator std::span<const uint8_t>() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The whole package in one buffer, verified against the update's key before it is returned.
UpdateResult<PackageBuffer> download_package(const AvailableUpdate& update, const OnChunk& on_chunk,
                                             const OnFinished& on_finished);

// `signature` and `pubkey` are the base64 texts of a minisign signature file and public-key file.
// With `offered_version`, a trusted comment that names another version is refused as well.
UpdateResult<> verify_package(std::span<const uint8_t> package, std::string_view signature, std::string_view pubkey,
                              std::optional<std::string_view> offered_version = std::nullopt);

// A verified trusted comment that names a version must name `offered_version` (see install.cpp for
// how a comment names one); one that names none is accepted.
UpdateResult<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

// What the installation asks of the operating system; tests replace it.
struct InstallSystem {
  std::function<Result<std::filesystem::path>()> temporary_folder = platform::temporary_folder;
  std::function<std::optional<std::string>(const char*)> environment;  // default: the process's
  std::function<Result<std::filesystem::path>()> system_folder = platform::system_folder;
  std::function<Result<>(const platform::InstallerLaunch&)> start = platform::start_installer;
  std::function<void(int)> exit = [](int status) { platform::exit_now(status); };
  // The one diagnostic line written when the installer cannot be started after the clean-up.
  std::function<void(const std::string& line)> write_line;  // default: standard error
};

// Writes the installer to a new temporary folder, runs the pre-exit clean-up, starts it and ends
// the process; a ZIP package must hold exactly one installer at its top level. Comes back only
// with an error (or when `system.exit` returns, in tests), and starts nothing once the
// application has begun to end (`update.unless_ending`). Once the clean-up
// has run, the process ends even when the installer cannot be started: the clean-up let go of
// what a running instance holds (the single-instance guard among it), so carrying on would leave
// an instance that later launches cannot find. It then writes one line first.
UpdateResult<> install_package(std::span<const uint8_t> package, const AvailableUpdate& update,
                               const InstallSystem& system = {});

// download_package, then install_package.
UpdateResult<> apply_update(const AvailableUpdate& update, const OnChunk& on_chunk, const OnFinished& on_finished);

enum class PackageKind { Zip, Nsis, Msi };
// Tells the kind from the leading bytes; nothing for an unknown kind.
std::optional<PackageKind> package_kind(std::span<const uint8_t> package);

// The total length from a Content-Length value: visible ASCII that reads as an unsigned decimal
// number, a leading "+" allowed.
std::optional<uint64_t> content_length(std::string_view value);

// The canonical reason phrase of an HTTP status ("Not Found").
std::string_view reason_phrase(int status);

// Escapes one launch argument for the NSIS-style installer's command line.
std::string escape_command_line_argument(std::string_view argument);
// Escapes one launch argument for the MSI property LAUNCHAPPARGS.
std::string escape_msi_property_argument(std::string_view argument);

// The launch arguments handed on for the program's next start: `launch_args` without the first,
// the program path, and without any argument holding a double quote. Neither installer's command
// line carries one unchanged: NSIS's parser has no escape for it (a quote ends the quoted token,
// and what follows is read as its switches), and LAUNCHAPPARGS passes msiexec's property syntax
// and then the program's own command-line splitting, which read quotes differently. No real launch
// argument holds one (Windows paths cannot; a browser percent-encodes it in a link). `write_line`
// gets one line for each argument left out.
std::vector<std::string> restart_arguments(std::span<const std::string> launch_args,
                                           const std::function<void(const std::string& line)>& write_line);

// The installer arguments, in order. `launch_args` are without the program path.
std::vector<std::string> nsis_arguments(InstallMode mode, std::span<const std::string> launch_args,
                                        std::span<const std::string> installer_args);
std::vector<std::string> msi_arguments(InstallMode mode, const std::string& installer_path,
                                       std::span<const std::string> launch_args,
                                       std::span<const std::string> installer_args);
// The arguments joined by single spaces: the parameter text of the start.
std::string join_arguments(std::span<const std::string> arguments);

// "<product>-<version>-updater-" and six random ASCII letters and digits.
UpdateResult<std::string> temporary_folder_name(std::string_view product, std::string_view version);
// Whether `name` has that form, for any version.
bool is_temporary_folder_name(std::string_view name, std::string_view product);

// Removes the folders of earlier installations that could not be removed once their installer
// had started (platform::remove_installer_folder decides which are this user's own).
void remove_leftover_folders(std::string_view product, const InstallSystem& system = {});

}  // namespace vorla::updates
