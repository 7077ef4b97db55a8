/*
 * Follows the updater from its settings and the server's JSON to the choice of a package. The
 * tests read a manifest, compare its version with the running one, pick the platform entry for the
 * bundle kind, and build the request's address and headers. Error texts are mostly compared in
 * full, so changing a message means changing its row here. The later tests cover the settings and
 * the client made from them, and one runs the host builder with a fake backend to show that a bad
 * endpoint stops the start.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "tests/unit/host/fake_backend.h"
#include "updates/client.h"
#include "updates/updater.h"

namespace vorla::updates {
namespace {

using Json = nlohmann::json;

// A platform entry with both required fields, shared by the tests that only need a valid one.
const Json ENTRY = {{"url", "https://example.com/p.exe"}, {"signature", "c2ln"}};

TEST(ReleaseManifest, ReadsVersionsWithAnyNumberOfLeadingVs) {
  struct Case {
    Json manifest;
    std::string version;
  };
  // Any run of leading "v" is dropped before parsing, so "vv1.2.3" reads as 1.2.3. The last row
  // has "name" in place of "version", which is accepted as well, and keeps its pre-release and
  // build parts.
  const Case cases[] = {
      {{{"version", "0.2.0"}, {"url", "https://e.com/a"}, {"signature", "s"}}, "0.2.0"},
      {{{"version", "v0.2.0"}, {"url", "https://e.com/a"}, {"signature", "s"}}, "0.2.0"},
      {{{"version", "vv1.2.3"}, {"url", "https://e.com/a"}, {"signature", "s"}}, "1.2.3"},
      {{{"name", "v0.1.3-beta.1+b.7"}, {"url", "https://e.com/a"}, {"signature", "s"}}, "0.1.3-beta.1+b.7"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.manifest);
    ASSERT_TRUE(read) << c.manifest.dump() << ": " << read.error().message;
    EXPECT_EQ(read->version.to_string(), c.version);
  }
}

TEST(ReleaseManifest, ReadsOptionalFieldsAndIgnoresOthers) {
  // The number under "url" would be an error in a manifest without platforms; here it must not
  // matter.
  Json manifest = {{"version", "0.2.0"},
                   {"notes", "Fixes"},
                   {"pub_date", "2026-12-01T10:00:00+01:00"},
                   {"platforms", {{"windows-x86_64", ENTRY}}},
                   {"url", 5},  // ignored when "platforms" is there
                   {"extra", {1, 2}}};
  auto read = read_manifest(manifest);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->notes, "Fixes");
  ASSERT_TRUE(read->pub_date);
  // An offset of +01:00 is 60 minutes.
  EXPECT_EQ(read->pub_date->offset_minutes, 60);
  ASSERT_TRUE(read->platforms);
  EXPECT_EQ(read->platforms->at("windows-x86_64").url, "https://example.com/p.exe");
  // The single top-level package and the platform map exclude each other.
  EXPECT_FALSE(read->package);
  // The raw document is kept whole, with the fields that reading ignored.
  EXPECT_EQ(read->raw, manifest);
}

TEST(ReleaseManifest, RejectsWhatDoesNotFit) {
  struct Case {
    Json manifest;
    std::string text;
  };
  // Each row has one fault and the text that names it. A signature missing at the top level is
  // worded differently from one missing inside a platform entry, where the platform is named. A
  // date without a time is refused, as is a version with only two numbers, and a number is not
  // converted to a string.
  const Case cases[] = {
      {{{"version", "0.2.0"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
      {{{"version", "0.2.0"}, {"url", "https://e.com/a"}}, "the `signature` field was not set on the updater response"},
      {{{"version", "0.2.0"}, {"pub_date", "2026-12-01"}, {"url", "https://e.com/a"}, {"signature", "s"}},
       R"(invalid value for `pub_date`: invalid RFC 3339 date-time "2026-12-01": expected "T" after the date)"},
      {{{"url", "https://e.com/a"}, {"signature", "s"}}, "missing field `version`"},
      {{{"version", "1.2"}, {"url", "https://e.com/a"}, {"signature", "s"}},
       "invalid value for `version`: expected MAJOR.MINOR.PATCH"},
      {{{"version", 2}, {"url", "https://e.com/a"}, {"signature", "s"}},
       "invalid type: integer `2`, expected a string for `version`"},
      {{{"version", "0.2.0"}, {"url", "not a url"}, {"signature", "s"}},
       "invalid value for `url`: relative URL without a base"},
      {{{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://e.com/a"}}}}}},
       "missing field `signature` in platform `windows-x86_64`"},
      {{{"version", "0.2.0"}, {"platforms", {1, 2}}}, "invalid type: sequence, expected a map for `platforms`"},
      {{{"version", "0.2.0"}, {"notes", 3}, {"url", "https://e.com/a"}, {"signature", "s"}},
       "invalid type: integer `3`, expected a string for `notes`"},
      {Json::array(), "invalid type: sequence, expected struct ReleaseManifest"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest(c.manifest);
    ASSERT_FALSE(read) << c.manifest.dump();
    EXPECT_EQ(read.error().message, c.text) << c.manifest.dump();
  }
}

// What the server wrote reaches a diagnostic line only as a short escaped excerpt: no terminal
// escape (a title change, a screen clear, a forged line) and no line of 900 KB.
TEST(ReleaseManifest, ServerTextInErrorsIsEscapedAndShort) {
  // Holds control bytes of several kinds: escape sequences, a bell, a newline and a carriage
  // return.
  const std::string escape = "\x1b]0;owned\x07\x1b[2J\nupdater: installed 9.9.9\r";
  const std::string huge(900'000, 'x');
  const Json entry = {{"url", "https://e.com/a"}, {"signature", "s"}};
  // The rows put the text in the places an error might quote: a field's value, a platform's name,
  // an array element in place of a string, and the document itself. Each manifest is also invalid,
  // because only a failed read produces a message to check.
  const Json cases[] = {
      {{"version", "0.2.0"}, {"pub_date", escape}, {"url", "https://e.com/a"}, {"signature", "s"}},
      {{"version", "0.2.0"}, {"pub_date", huge}, {"url", "https://e.com/a"}, {"signature", "s"}},
      {{"version", "0.2.0"}, {"platforms", {{escape + huge, 1}}}},
      {{"version", "0.2.0"}, {"platforms", {{escape, {{"signature", "s"}}}}}},
      {{"version", "0.2.0"}, {"platforms", {{escape, {{"url", "https://e.com/a"}}}}}},
      {{"version", escape + huge}, {"url", "https://e.com/a"}, {"signature", "s"}},
      {{"version", {escape + huge}}, {"url", "https://e.com/a"}, {"signature", "s"}},
      {{"version", "0.2.0"}, {"notes", Json::array({escape})}, {"url", "https://e.com/a"}, {"signature", "s"}},
      {{"version", "0.2.0"}, {"url", escape + huge}, {"signature", "s"}},
      {{"version", "0.2.0"}, {"url", 1}, {"signature", escape + huge}},
      {{"version", "0.2.0"}, {"url", "https://e.com/a"}, {"signature", 2}, {"x", entry}},
      Json(escape + huge),
  };
  for (const auto& manifest : cases) {
    auto read = read_manifest(manifest);
    // The dump is cut as well, so a failing row does not print 900,000 characters.
    ASSERT_FALSE(read) << manifest.dump().substr(0, 100);
    const auto& text = read.error().message;
    EXPECT_LT(text.size(), 300u) << text.substr(0, 300);
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    EXPECT_TRUE(std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        << text;
  }
  // The full text shows the form of the escaping: the single escape byte becomes the four visible
  // characters \x1b, while the rest of the value stays readable.
  EXPECT_EQ(
      read_manifest(
          {{"version", "0.2.0"}, {"pub_date", "2026-12-01\x1b[2J"}, {"url", "https://e.com/a"}, {"signature", "s"}})
          .error()
          .message,
      "invalid value for `pub_date`: invalid RFC 3339 date-time \"2026-12-01\\x1b[2J\": expected \"T\" after the date");
  // This error is built outside read_manifest, so its escaping is checked separately.
  EXPECT_EQ(signature_not_text(escape).error().message.find('\x1b'), std::string::npos);
}

TEST(ReleaseManifest, NewerIsStrictlyGreaterWithBuildMetadataAsLastTieBreak) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  // Numbers are compared as numbers, so 0.1.10 is above 0.1.9 and alpha.10 above alpha.9. A
  // pre-release is below its own release but above the release before it, and a word ranks above a
  // number in the same place. Equal versions are not newer, which keeps an installed version from
  // being offered again.
  const Case cases[] = {
      {"0.2.0", "0.1.2", true},
      {"0.1.2", "0.1.2", false},
      {"0.1.2-beta.1", "0.1.2", false},
      {"0.1.3-beta.1", "0.1.2", true},
      {"0.1.1", "0.1.2", false},
      {"0.1.10", "0.1.9", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      // Build metadata decides only between otherwise equal versions.
      {"0.1.2+build.2", "0.1.2+build.1", true},
      {"0.1.2+build.1", "0.1.2+build.2", false},
      {"0.1.2+build.1", "0.1.2", true},
      {"0.1.2", "0.1.2+build.1", false},
  };
  for (const auto& c : cases) {
    auto offered = semver::Version::parse(c.offered);
    auto current = semver::Version::parse(c.current);
    ASSERT_TRUE(offered && current);
    EXPECT_EQ(is_newer(*offered, *current), c.newer) << c.offered << " vs " << c.current;
  }
}

TEST(PlatformChoice, CandidatesFollowTheBundleKind) {
  // The specific name comes first and the plain one is the fallback, so the order of the list is
  // part of the result. An unknown kind has no specific name to try.
  EXPECT_EQ(platform_candidates("windows", "x86_64", BundleKind::Nsis),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_candidates("windows", "x86_64", BundleKind::Msi),
            (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
  EXPECT_EQ(platform_candidates("linux", "x86_64", BundleKind::Unknown), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(PlatformChoice, MarkerIsComparedWhole) {
  const std::string prefix = "VORLA_BUNDLE_KIND_MARKER";
  EXPECT_EQ(bundle_kind_from_marker(prefix + "NSS"), BundleKind::Nsis);
  EXPECT_EQ(bundle_kind_from_marker(prefix + "MSI"), BundleKind::Msi);
  EXPECT_EQ(bundle_kind_from_marker(prefix + "DEB"), BundleKind::Deb);
  EXPECT_EQ(bundle_kind_from_marker(prefix + "RPM"), BundleKind::Rpm);
  EXPECT_EQ(bundle_kind_from_marker(prefix + "APP"), BundleKind::AppImage);
  EXPECT_EQ(bundle_kind_from_marker(prefix + "XYZ"), BundleKind::Unknown);
  // One character too many is no match, so the text is not searched for a known ending. In the
  // next case the ending is right and the prefix is not.
  EXPECT_EQ(bundle_kind_from_marker(prefix + "NSSX"), BundleKind::Unknown);
  EXPECT_EQ(bundle_kind_from_marker("XORLA_BUNDLE_KIND_MARKERNSS"), BundleKind::Unknown);
  EXPECT_EQ(bundle_kind(), BundleKind::Nsis);  // what this build carries
  EXPECT_EQ(bundle_type_text(BundleKind::AppImage), "appimage");
  EXPECT_EQ(bundle_type_text(BundleKind::Unknown), "unknown");
}

TEST(PlatformChoice, FirstCandidateWithAnEntryWins) {
  const std::vector<std::string> candidates{"windows-x86_64-nsis", "windows-x86_64"};
  // Wraps a platform map in a minimal manifest, so the cases below show only the entries that
  // matter.
  auto read = [](Json platforms) {
    return read_manifest({{"version", "0.1.0"}, {"platforms", std::move(platforms)}}).value();
  };
  Json other = {{"url", "https://example.com/other"}, {"signature", "o"}};

  EXPECT_EQ(choose_platform(read({{"windows-x86_64", ENTRY}}), candidates)->url, "https://example.com/p.exe");
  // Both names have an entry, and the order of the candidates decides, not the order in the
  // manifest.
  EXPECT_EQ(choose_platform(read({{"windows-x86_64", other}, {"windows-x86_64-nsis", ENTRY}}), candidates)->url,
            "https://example.com/p.exe");
  auto top = read_manifest({{"version", "0.1.0"}, {"url", "https://example.com/all"}, {"signature", "a"}}).value();
  // A manifest without a platform map offers its one package whatever the candidates are.
  EXPECT_EQ(choose_platform(top, candidates)->url, "https://example.com/all");

  auto missing = choose_platform(read({{"darwin-aarch64", ENTRY}}), candidates);
  ASSERT_FALSE(missing);
  // The message lists the names that were tried, in order, and not those the server offered.
  EXPECT_EQ(missing.error().message,
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");
}

TEST(RequestUrl, VersionIsPercentEncodedAndBothBraceFormsAreReplaced) {
  EXPECT_EQ(encode_version("0.1.2"), "0.1.2");
  // The "+" has to be encoded, since many servers read a plain one in a query as a space.
  EXPECT_EQ(encode_version("0.1.2-rc.1+build.5"), "0.1.2-rc.1%2Bbuild.5");
  // Control bytes and each byte of a non-ASCII character are encoded, while the space and the
  // slash are left as they are.
  EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa9 b/c", 9)), "a%01%7F%C3%A9 b/c");

  auto endpoint = url::Url::parse("https://h.example/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}");
  ASSERT_TRUE(endpoint);
  // Parsing encodes braces in the path but leaves them in the query, so a placeholder can reach
  // request_url in either form.
  EXPECT_EQ(endpoint->href(),
            "https://h.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D?v={{current_version}}");
  UpdateClient client;
  client.current_version = semver::Version::parse("0.1.2+b.1").value();
  client.target = "windows";
  client.arch = "x86_64";
  client.bundle = BundleKind::Nsis;
  // The first three values replace encoded placeholders and the last a plain one. The version is
  // encoded on the way in, the others need no change.
  EXPECT_EQ(client.request_url(*endpoint), "https://h.example/windows/x86_64/nsis?v=0.1.2%2Bb.1");
}

TEST(RequestHeaders, AcceptUnlessGivenAndTheUpdaterAgent) {
  using H = platform::http::Header;
  EXPECT_EQ(request_headers({}, "application/json"),
            (std::vector<H>{{"Accept", "application/json"}, {"User-Agent", std::string(UPDATER_USER_AGENT)}}));
  // Header names are compared without regard to case, so the caller's "accept" replaces the
  // default and keeps its spelling.
  EXPECT_EQ(request_headers({{"accept", "text/plain"}}, "application/json"),
            (std::vector<H>{{"accept", "text/plain"}, {"User-Agent", std::string(UPDATER_USER_AGENT)}}));
}

TEST(Settings, EndpointsMustBeHttps) {
  // One plain http address among valid ones is enough to fail. Reading the settings still
  // succeeds, because the scheme is checked by validate_endpoints, a separate step.
  Json settings = {{"endpoints", {"https://a.example/latest.json", "http://b.example/latest.json"}}, {"pubkey", "k"}};
  auto read = read_settings(&settings);
  ASSERT_TRUE(read) << read.error().message;
  auto valid = validate_endpoints(*read);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "The configured updater endpoint must use a secure protocol like `https`.");

  Json good = {{"endpoints", {"https://a.example/x"}},
               {"pubkey", "k"},
               {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/X"}}}}};
  auto read_good = read_settings(&good);
  ASSERT_TRUE(read_good);
  EXPECT_TRUE(validate_endpoints(*read_good));
  EXPECT_EQ(read_good->install_mode, InstallMode::Quiet);
  EXPECT_EQ(read_good->installer_args, std::vector<std::string>{"/X"});
  Json no_windows = {{"endpoints", {"https://a.example/x"}}, {"pubkey", "k"}};
  // Without a "windows" section the install mode is Passive.
  EXPECT_EQ(read_settings(&no_windows)->install_mode, InstallMode::Passive);
}

// The program does not start with an updater endpoint that is not https: the integration checks it.
TEST(UpdaterIntegration, AnEndpointThatIsNotHttpsEndsTheStart) {
  // Starts from the configuration of this build and changes only the endpoints, so nothing else in
  // the settings should stop the start.
  auto config = config::build_configuration();
  ASSERT_TRUE(config) << config.error().message;
  Json plugins = config->plugins.all();
  plugins["updater"]["endpoints"] = {"https://a.example/latest.json", "http://b.example/latest.json"};
  config->plugins = config::PluginSettings(plugins);
  // Set by the setup callback. It must stay false, which shows that the check runs before the
  // application's own setup.
  bool started = false;
  host::Builder builder;
  builder.backend(std::make_unique<host::testing::FakeBackend>())
      .integration(updater_integration())
      .setup([&](host::App&) -> Result<> {
        started = true;
        return {};
      });
  auto status = builder.run(*config);
  ASSERT_FALSE(status);
  // The prefix names the integration that refused the start.
  EXPECT_EQ(status.error().message,
            "updater: The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_FALSE(started);
}

TEST(Client, BuildingFailsWithoutEndpointsOrProgramFolder) {
  // Default settings hold no endpoints. The program path is valid here, so the missing endpoint is
  // the only possible cause.
  UpdaterSettings settings;
  const auto version = semver::Version::parse("0.1.2").value();
  auto none = make_client(settings, version, "Vorla", std::filesystem::path("/opt/vorla/vorla"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");

  settings.endpoints.push_back(url::Url::parse("https://a.example/x").value());
  // A bare file name has no parent folder, so there is no program folder to derive.
  auto no_folder = make_client(settings, version, "Vorla", std::filesystem::path("vorla"), {});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "Failed to determine updater package extract path.");

  // The path is passed as a result, so a failed lookup can be handed in directly. Its message and
  // system code come back unchanged.
  auto no_path = make_client(settings, version, "Vorla", fail("No such file or directory", 2), {});
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "No such file or directory");
  EXPECT_EQ(no_path.error().os_code, 2);

  auto client =
      make_client(settings, version, "Vorla", std::filesystem::path("/opt/vorla/vorla"), {"/opt/vorla/vorla"});
  ASSERT_TRUE(client);
  // The folder is the parent of the program's path, while the launch arguments are kept with the
  // program itself as the first.
  EXPECT_EQ(client->program_folder, "/opt/vorla");
  EXPECT_EQ(client->launch_args, std::vector<std::string>{"/opt/vorla/vorla"});
}

}  // namespace
}  // namespace vorla::updates
