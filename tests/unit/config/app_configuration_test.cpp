/*
 * Checks the built configuration value by value: identity, version, window and security settings,
 * icon, and the settings of the two configured plugins. The tests read one configuration that is
 * built at the first call of configuration(). The update key gets the closest look: it is decoded
 * in two layers, its length and key id are checked, and where the minisign tool is available a
 * fixture signed with the test key is verified against it.
 */
#include "config/app_configuration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/url.h"
#include "config/build_settings.h"
#include "config/update_settings.h"

namespace vorla::config {
namespace {

// The strict decoder: the configured text must be canonical base64.
std::string base64_decode(std::string_view in) {
  // Text that does not decode is reported and turned into an empty string, so the size assertions
  // after the call stop the test before it cuts the text apart.
  const auto bytes = base64::decode(in);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().message;
    return {};
  }
  return {bytes->begin(), bytes->end()};
}

// Built once at the first call and shared by reference afterwards.
const AppConfiguration& configuration() {
  static const AppConfiguration config = [] {
    auto built = build_configuration();
    if (!built) ADD_FAILURE() << built.error().message;
    return std::move(*built);
  }();
  return config;
}

TEST(AppConfiguration, IdentityAndSettings) {
  const AppConfiguration& c = configuration();
  EXPECT_EQ(c.product_name, "Vorla");
  EXPECT_EQ(c.version_text(), "0.1.2");
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 2u);

  // Three labels, the last one "desktop".
  const std::string id(c.identifier);
  ASSERT_EQ(std::count(id.begin(), id.end(), '.'), 2) << id;
  EXPECT_TRUE(id.ends_with(".desktop")) << id;
  // Two dots alone do not prove three labels. Ruling out adjacent dots and a leading dot, together
  // with the .desktop ending, leaves no label empty.
  EXPECT_EQ(id.find(".."), std::string::npos);
  EXPECT_FALSE(id.starts_with('.'));

  EXPECT_EQ(c.package.description, "Vorla desktop shell");
  EXPECT_EQ(c.package.name, "vorla-desktop");
  EXPECT_EQ(c.package.authors, "");

  EXPECT_EQ(c.app.declared_windows, 0u);
  EXPECT_TRUE(c.app.global_bridge);
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_FALSE(c.security.development_content_security_policy);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.bridge_isolation);
  EXPECT_FALSE(c.security.local_file_protocol);
  EXPECT_TRUE(c.security.extra_response_headers.empty());
  EXPECT_EQ(c.content.frontend_directory, "dist");
  EXPECT_FALSE(c.content.development_url);
  EXPECT_EQ(c.content.packaging_icons.size(), 5u);
  EXPECT_EQ(c.content.packaging_icons.back(), "icons/icon.ico");

  EXPECT_EQ(c.icon.width, 32u);
  EXPECT_EQ(c.icon.height, 32u);
  // 32 * 32 pixels of 4 bytes make 4096. The size is asserted first because the next lines index
  // into the buffer.
  ASSERT_EQ(c.icon.rgba.size(), 4096u);
  EXPECT_EQ(c.icon.rgba[3], 0) << "corner is transparent";
  // Row 16, column 3: (16 * 32 + 3) * 4 is the start of the pixel, and + 3 selects its alpha byte,
  // index 2063.
  EXPECT_EQ(c.icon.rgba[(16 * 32 + 3) * 4 + 3], 0xff) << "disc is opaque";
}

TEST(AppConfiguration, ProductionBaseUrlIsAnHttpsOriginWithoutPath) {
  auto url = url::Url::parse(PRODUCTION_BASE_URL);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->pathname(), "/");
  // The parser reports the path as / whether or not the text ends in a slash, so the text itself
  // is checked. A path appended to it, such as /desktop, then has a single slash in front.
  EXPECT_FALSE(PRODUCTION_BASE_URL.ends_with('/'));
}

TEST(PluginSettings, ExactlyDeepLinkAndUpdater) {
  const AppConfiguration& c = configuration();
  EXPECT_EQ(c.plugins.all().size(), 2u);
  EXPECT_EQ(c.plugin_settings("notification"), nullptr);
  EXPECT_EQ(c.plugin_settings("opener"), nullptr);
  // Lookup is case-sensitive: the plugin is found as updater and not as Updater.
  EXPECT_EQ(c.plugin_settings("Updater"), nullptr);

  const nlohmann::json* deep_link = c.plugin_settings("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(deep_link->at("desktop").at("schemes"), nlohmann::json::array({"vorla"}));

  const nlohmann::json* updater = c.plugin_settings("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->at("windows").at("installMode"), "passive");
  const auto& endpoints = updater->at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u) << "no second server to fall back to";
  const std::string endpoint = endpoints[0];
  EXPECT_EQ(endpoint, UPDATE_ENDPOINT);
  // The address must be fixed text. Template braces are searched for both as written and in
  // percent-encoded form.
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);
  EXPECT_EQ(endpoint.find("%7B%7B"), std::string::npos);
  auto url = url::Url::parse(endpoint);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->pathname(), "/vorla-desktop-releases/latest.json");
}

TEST(PluginSettings, PubkeyIsBase64OfAMinisignPublicKeyFile) {
  const std::string pubkey = configuration().plugin_settings("updater")->at("pubkey");
  // 152 base64 characters stand for 114 bytes, less one for padding: 113. These are a 55-byte
  // comment, a line feed, a 56-character key line and a final line feed.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 113u);

  const std::size_t first_lf = file.find('\n');
  ASSERT_EQ(first_lf, 55u);
  const std::string comment = file.substr(0, first_lf);
  const std::string key_line = file.substr(first_lf + 1, 56);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.substr(first_lf + 1).size(), 57u);

  const std::string key = base64_decode(key_line);
  // The 56 characters decode to 42 bytes: the 2-byte algorithm mark, the 8-byte key id and the
  // 32-byte public key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id: its 8 bytes, read as a little-endian number, in hex.
  char id[17];
  std::uint64_t key_id = 0;
  // Going from index 9 down to 2 puts the last byte in the highest place: id bytes 01 02 to 08
  // print as 0807060504030201. The cast to an unsigned byte keeps values from 0x80 up from being
  // sign-extended into the higher bits.
  for (int i = 9; i >= 2; --i) key_id = key_id << 8 | static_cast<std::uint8_t>(key[i]);
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(key_id));
  EXPECT_TRUE(comment.ends_with(id)) << comment << " vs " << id;
}

// The test secret key signs fixtures that the configured key must accept, checked with the real tool.
TEST(PluginSettings, TestSigningKeyMatchesTheConfiguredKey) {
#ifndef VORLA_MINISIGN
  GTEST_SKIP() << "the minisign tool is not available to this build";
#else
  const std::string pubkey = configuration().plugin_settings("updater")->at("pubkey");
  // Offset 56 skips the 55-byte comment and its line feed. The key line alone is what the -P
  // option takes.
  const std::string key_line = base64_decode(pubkey).substr(56, 56);

  // The clock reading in the name keeps separate runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vorla-config-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto payload = dir / "payload.bin";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // tool reads it.
  std::ofstream(payload) << "fixture";
  const std::string minisign = VORLA_MINISIGN;
  const std::string secret = VORLA_SOURCE_DIR "/tests/keys/TEST-ONLY-update-signing.key";
  // Empty standard input keeps the tool from waiting for an answer, and the exit status is the
  // only result used.
  const std::string sign =
      minisign + " -S -s '" + secret + "' -m '" + payload.string() + "' </dev/null >/dev/null 2>&1";
  const std::string verify = minisign + " -V -P '" + key_line + "' -m '" + payload.string() + "' >/dev/null 2>&1";
  // Signing has to come first, as it writes the signature file that verification reads. Both are
  // EXPECTs, so a failure still reaches the cleanup below.
  EXPECT_EQ(std::system(sign.c_str()), 0);
  EXPECT_EQ(std::system(verify.c_str()), 0);
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
}  // namespace vorla::config
