#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/semver.h"
#include "config/access_table.h"
#include "config/build_settings.h"

namespace vorla::config {

// Settings of the integrations, one JSON object per integration name.
class PluginSettings {
 public:
  explicit PluginSettings(nlohmann::json object) : object_(std::move(object)) {}

  // The integration's object, or null when it has no entry (it then runs with its defaults).
  const nlohmann::json* find(std::string_view integration) const;
  const nlohmann::json& all() const { return object_; }

 private:
  nlohmann::json object_;
};

struct PackageInfo {
  std::string_view description;
  std::string_view name;
  std::string_view authors;
};

struct AppSettings {
  std::size_t declared_windows = 0;  // the shell core creates every window itself
  bool global_bridge = true;
  bool tray_icon = false;
};

struct SecuritySettings {
  std::optional<std::string_view> content_security_policy;              // none
  std::optional<std::string_view> development_content_security_policy;  // none
  bool freeze_prototype = false;
  bool bridge_isolation = false;
  bool local_file_protocol = false;
  std::vector<std::pair<std::string_view, std::string_view>> extra_response_headers;  // none
  bool all_grants_compiled_in = true;
};

struct ContentSettings {
  std::string_view frontend_directory = "dist";
  std::optional<std::string_view> development_url;  // none: the local origin always serves dist
  std::array<std::string_view, 5> packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"};
};

// The icon every window shows unless given another: 32 x 32, 8-bit RGBA, rows top to bottom.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

WindowIcon window_icon();

struct AppConfiguration {
  std::string_view product_name = PRODUCT_NAME;
  semver::Version version;
  std::string_view identifier = IDENTIFIER;
  PackageInfo package{PACKAGE_DESCRIPTION, PACKAGE_NAME, ""};
  AppSettings app;
  SecuritySettings security;
  ContentSettings content;
  WindowIcon icon;
  PluginSettings plugins{nlohmann::json::object()};

  std::string version_text() const { return version.to_string(); }
  // The integration's settings object, or null when it has none.
  const nlohmann::json* plugin_settings(std::string_view integration) const { return plugins.find(integration); }
  const AccessTable& access_table() const { return access_table_; }

 private:
  friend Result<AppConfiguration> build_configuration();
  AccessTable access_table_;
};

// Standard base64 of the minisign public-key file: the "pubkey" text of the updater settings.
std::string update_pubkey();

// Assembles the whole record in one pass: parses the version, compiles the access table's
// patterns. Only a malformed compiled-in constant can fail it.
Result<AppConfiguration> build_configuration();

}  // namespace vorla::config
