// The update check: the client built from the configuration, the request to each endpoint and the
// decision whether a newer release is offered for this platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/semver.h"
#include "base/url.h"
#include "platform/http.h"
#include "updates/errors.h"
#include "updates/manifest.h"

namespace vorla::host {
class App;
}

namespace vorla::updates {

// The product token every request of the update service carries (not the web views' agent):
// "vorla-updater/" and the program's version, from the build's generated settings.
extern const std::string UPDATER_USER_AGENT;

enum class InstallMode { BasicUi, Quiet, Passive };

// Bounds on what a release server can make this program wait for or hold in memory.
struct UpdateLimits {
  // A manifest lists a few packages and their notes: a few KiB. 1 MiB leaves room for long notes.
  std::size_t manifest_bytes = std::size_t{1} << 20;
  // For the whole check, every endpoint included: a manifest of at most 1 MiB arrives well within
  // a minute even at 20 KiB/s; a server that keeps it longer is not answering.
  std::chrono::milliseconds check_timeout{60'000};
  // Our installers carry one executable and the WebView2 loader, a few tens of MiB; even one that
  // bundled the fixed-version WebView2 runtime (about 200 MiB) stays below this.
  std::size_t package_bytes = std::size_t{256} << 20;
  // No byte of the package (or of the connection set-up) for a minute: the peer is gone or holds
  // the download on purpose. TCP itself gives up on a dead peer later than that.
  std::chrono::seconds stall_timeout{60};
  // The slowest average rate a package may come at, in bytes per second: 64 KiB/s is about
  // 0.5 Mbit/s, a poor mobile link, at which our few tens of MiB take some ten minutes.
  std::size_t package_rate = 64 * 1024;

  // The whole download's deadline: the largest package at the slowest rate (256 MiB at 64 KiB/s,
  // 4096 s, about 68 minutes). A server that drips bytes just faster than the stall bound holds
  // the update task no longer than that, well inside the six hours before the next cycle.
  std::chrono::seconds package_timeout() const {
    return std::chrono::seconds((package_bytes + package_rate - 1) / package_rate);
  }
};

// The "updater" settings of the configuration.
struct UpdaterSettings {
  std::vector<url::Url> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
};

// Reads the settings object (null when the configuration has none). Wrong shapes fail.
Result<UpdaterSettings> read_settings(const nlohmann::json* settings);
// Every endpoint must use https; otherwise insecure_endpoint(), which fails start-up.
Result<> validate_endpoints(const UpdaterSettings& settings);

// A newer release, and everything the installation needs.
struct AvailableUpdate {
  std::string version;          // canonical, without a leading "v"
  std::string current_version;  // canonical
  std::optional<std::string> notes;
  std::optional<rfc3339::Timestamp> pub_date;
  std::string download_url;
  std::string signature;  // as found in the manifest
  nlohmann::json raw_json;

  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  std::vector<std::string> launch_args;  // program path first
  std::string product_name;
  std::vector<platform::http::Header> headers;  // extra request headers (none here)
  std::function<void()> on_before_exit;         // the host's pre-exit clean-up
  StopToken stop;                               // ends a download when the application ends
  // Runs the installer's start (and the end of the process) unless the application has begun to
  // end; false when it had. None: runs it (tests of the parts).
  std::function<bool(const std::function<void()>&)> unless_ending;
  UpdateLimits limits;
};

class UpdateClient {
 public:
  std::vector<url::Url> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  semver::Version current_version;
  std::string product_name;
  std::string target;
  std::string arch;
  BundleKind bundle = BundleKind::Unknown;
  std::vector<std::string> launch_args;
  std::filesystem::path program_folder;
  std::vector<platform::http::Header> headers;
  std::function<void()> on_before_exit;
  StopToken stop;
  std::function<bool(const std::function<void()>&)> unless_ending;
  UpdateLimits limits;

  // Fetches the manifest: no update, an `AvailableUpdate`, or the check's error.
  Result<std::optional<AvailableUpdate>> check_for_update() const;

  // The request URL of one endpoint, with its placeholders substituted.
  std::string request_url(const url::Url& endpoint) const;
};

// The client of one update cycle, from the application's configuration and this launch.
Result<UpdateClient> from_configuration(host::App& app);

// From explicit parts, for the above and for tests: `executable` is the running program's path.
Result<UpdateClient> make_client(const UpdaterSettings& settings, const semver::Version& current,
                                 std::string_view product_name, const Result<std::filesystem::path>& executable,
                                 std::vector<std::string> launch_args);

// "windows", "linux": the platform keys' first part on this build.
std::string_view current_target();
std::string_view current_arch();

// The version text for a URL: bytes below 0x20, 0x7F, "+" and bytes from 0x80 percent-encoded.
std::string encode_version(std::string_view version);
// Replaces the four placeholders, first in their escaped form ("%7B%7B...%7D%7D"), then with braces.
std::string substitute_placeholders(std::string text, std::string_view version, std::string_view target,
                                    std::string_view arch, std::string_view bundle_type);

// The headers of a request: the extra ones, Accept (unless given), and the User-Agent.
std::vector<platform::http::Header> request_headers(const std::vector<platform::http::Header>& extra,
                                                    std::string_view accept);

}  // namespace vorla::updates
