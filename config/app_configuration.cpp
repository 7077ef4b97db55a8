/*
 * Fills the configuration record from compiled-in constants, the window icon, the integrations'
 * settings and the access table. The version and the table can fail; either error is returned at
 * once and the partly filled record is dropped.
 */
#include "config/app_configuration.h"

#include "base/base64.h"
#include "config/update_settings.h"

namespace vorla::config {

const nlohmann::json* PluginSettings::find(std::string_view integration) const {
  // In nlohmann::json, find() on a value that isn't an object yields end(), so that case also
  // returns null.
  const auto it = object_.find(integration);
  return it == object_.end() ? nullptr : &*it;
}

std::string update_pubkey() {
  const std::string_view text = UPDATE_PUBKEY_FILE_TEXT;
  return base64::encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Result<AppConfiguration> build_configuration() {
  AppConfiguration config;

  auto version = semver::Version::parse(VERSION_TEXT);
  if (!version)
    return std::unexpected(
        Error("version \"" + std::string(VERSION_TEXT) + "\": " + std::string(semver::message(version.error()))));
  config.version = std::move(*version);

  config.icon = window_icon();

  config.plugins = PluginSettings(nlohmann::json{
      {"deep-link", {{"desktop", {{"schemes", {"vorla"}}}}}},
      {"updater",
       {
           {"endpoints", nlohmann::json::array({UPDATE_ENDPOINT})},
           {"pubkey", update_pubkey()},
           {"windows", {{"installMode", "passive"}}},
       }},
  });

  auto table = build_access_table(PRODUCTION_BASE_URL);
  if (!table) return std::unexpected(table.error());
  // The table member is private; this function reaches it as a friend, and readers get it by const
  // reference.
  config.access_table_ = std::move(*table);
  return config;
}

}  // namespace vorla::config
