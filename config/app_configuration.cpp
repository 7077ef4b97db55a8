#include "config/app_configuration.h"

#include <algorithm>

namespace vorla::config {

const nlohmann::json* PluginSettings::find(std::string_view integration) const {
  const auto it = object_.find(integration);
  return it == object_.end() ? nullptr : &*it;
}

std::string update_pubkey() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view in = UPDATE_PUBKEY_FILE_TEXT;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) chunk = chunk << 8 | (k < n ? static_cast<std::uint8_t>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(chunk >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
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
  config.access_table_ = std::move(*table);
  return config;
}

}  // namespace vorla::config
