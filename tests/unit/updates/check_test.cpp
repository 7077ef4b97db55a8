// The update check against the demo release server over real HTTPS (the test CA is trusted
// through the system bundle that GIO's TLS module reads, see with_test_ca.sh).
#include <gtest/gtest.h>

#include "tests/unit/updates/release_server.h"
#include "updates/client.h"

namespace vorla::updates {
namespace {

using Json = nlohmann::json;
using test_support::ReleaseServer;

// Exercises the update check from endpoint template to offered update. Tests put manifests on the
// fixture's server, build a client whose endpoints point there, and look at a result of two
// layers: an outer one that holds the error when the check fails, and an inner optional that is
// empty when nothing newer is offered. The running version is fixed when the client is made, while
// target and limits can be changed on it before the check. requests() reads back what the server
// was asked, so it has to come after the check.
class Check : public ::testing::Test {
 protected:
  // A client of `version` (the running program's) asking `endpoints` in order.
  UpdateClient client(std::vector<std::string> endpoints, std::string version = "0.1.2") {
    UpdaterSettings settings;
    // A template must parse with its placeholders still in it, since value() throws on a failed
    // parse.
    for (auto& e : endpoints) settings.endpoints.push_back(url::Url::parse(e).value());
    settings.pubkey = "key";
    auto made = make_client(settings, semver::Version::parse(version).value(), "Vorla",
                            std::filesystem::path("/opt/vorla/vorla-desktop"), {"/opt/vorla/vorla-desktop"});
    return made.value();
  }

  Json manifest(std::string version) {
    // One entry under the bare platform key and one with an installer suffix; the check passes the
    // signature on without verifying it, so it need not match a package.
    return {{"version", std::move(version)},
            {"notes", "Notes"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url("vorla.zip")}, {"signature", "c2ln"}}},
              {"windows-x86_64-nsis", {{"url", server.url("setup.exe")}, {"signature", "c2ln"}}}}}};
  }

  Json requests() {
    std::string body;
    // True lets the body through, which may come in several pieces.
    platform::http::Handlers handlers{[](const auto&) { return true; },
                                      [&](auto piece) { body.append(piece.begin(), piece.end()); }};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns Json.
    EXPECT_TRUE(platform::http::get({server.url("__requests"), {}, {}}, handlers));
    return Json::parse(body);
  }

  ReleaseServer server;
};

TEST_F(Check, OffersOnlyNewerReleases) {
  struct Case {
    const char* offered;
    const char* running;
    bool update;
  };
  // A pre-release ranks below its release, so 0.1.2-rc.9 is older than 0.1.2 while 0.1.3-beta.1 is
  // newer. Build metadata decides here too: build.2 is offered to build.1, although SemVer
  // precedence ignores it.
  const Case cases[] = {
      {"0.1.2", "0.1.2", false},
      {"0.1.2-beta.1", "0.1.2", false},
      {"0.1.2-rc.9", "0.1.2", false},
      {"0.2.0", "0.1.2", true},
      {"v0.2.0", "0.1.2", true},
      {"0.1.3-beta.1", "0.1.2", true},
      {"0.1.2+build.2", "0.1.2+build.1", true},
  };
  for (const auto& c : cases) {
    server.put("latest.json", manifest(c.offered).dump());
    auto checked = client({server.url("latest.json")}, c.running).check_for_update();
    ASSERT_TRUE(checked) << c.offered << ": " << checked.error().message;
    ASSERT_EQ(checked->has_value(), c.update) << c.offered;
    if (c.update) {
      const auto& update = **checked;
      // The comparison gives 1 for a leading v and 0 otherwise, so v0.2.0 is expected as 0.2.0.
      EXPECT_EQ(update.version, std::string(c.offered).substr(c.offered[0] == 'v'));
      EXPECT_EQ(update.current_version, c.running);
      EXPECT_EQ(update.download_url, server.url("vorla.zip"));
      EXPECT_EQ(update.signature, "c2ln");
      EXPECT_EQ(update.notes, "Notes");
      EXPECT_EQ(update.pubkey, "key");
      // The raw manifest keeps the version as it was sent, with the v.
      EXPECT_EQ(update.raw_json, manifest(c.offered));
    }
  }
  // Not newer is no update, and no failure, whatever the package URL.
  Json plain_older = manifest("0.1.0");
  plain_older["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/vorla.zip";
  server.put("latest.json", plain_older.dump());
  auto older = client({server.url("latest.json")}).check_for_update();
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_FALSE(*older);
}

TEST_F(Check, SendsTheUpdaterHeadersAndSubstitutesBothBraceForms) {
  server.put("linux/latest.json", manifest("0.1.0").dump());
  // The URL parser percent-encodes braces in the path but leaves them in the query, so the target
  // arrives as %7B%7Btarget%7D%7D and the other two with plain braces.
  auto endpoint = server.url("{{target}}/latest.json?v={{current_version}}&a={{arch}}");
  ASSERT_TRUE(client({endpoint}, "0.1.2+b.1").check_for_update());
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // The + is escaped as %2B, since a server may read a bare + in a query as a space.
  EXPECT_EQ(seen[0]["target"], "/linux/latest.json?v=0.1.2%2Bb.1&a=x86_64");
  EXPECT_EQ(seen[0]["accept"], "application/json");
  EXPECT_EQ(seen[0]["user_agent"], UPDATER_USER_AGENT);
}

TEST_F(Check, EndpointAnswersThatEndTheCheckOrMoveOn) {
  server.put("new.json", manifest("0.2.0").dump());
  server.put("page.html", "<!doctype html><title>Releases</title>");
  Json bad_date = manifest("0.3.0");
  bad_date["pub_date"] = "2026-12-01";
  server.put("bad-date.json", bad_date.dump());
  Json no_url = {{"version", "0.3.0"}, {"signature", "s"}};
  server.put("no-url.json", no_url.dump());
  // Nothing is expected to listen on this port, so the connection itself fails.
  const std::string down = "https://127.0.0.1:9/latest.json";

  struct Case {
    std::vector<std::string> endpoints;
    bool fails;
    std::string text;  // a part of the error's text, or the offered version ("" for none)
  };
  // A 204 ends the check with no update, and a body that is no JSON ends it with an error, in both
  // cases without the good endpoint after it being used. Error statuses, transport failures and a
  // bad date move on to the next endpoint, and an error shows only when none succeeds.
  const Case cases[] = {
      {{server.url("status/204"), server.url("new.json")}, false, ""},
      {{server.url("status/404")}, true, "Could not fetch a valid release JSON from the remote"},
      {{server.url("status/500"), server.url("new.json")}, false, "0.2.0"},
      // The size bound is on a manifest's body, not on an error page's.
      {{server.url("error-huge/700000000")}, true, "Could not fetch a valid release JSON from the remote"},
      {{server.url("page.html"), server.url("new.json")},
       true,
       "error decoding response body: parse error at line 1, column 1"},
      {{server.url("bad-date.json")}, true, "invalid value for `pub_date`"},
      {{server.url("bad-date.json"), server.url("new.json")}, false, "0.2.0"},
      {{server.url("no-url.json")}, true, "the `url` field was not set on the updater response"},
      {{down, server.url("new.json")}, false, "0.2.0"},
      {{down}, true, "error sending request for url (https://127.0.0.1:9/latest.json): "},
      // An error status keeps the error recorded before it.
      {{down, server.url("status/404")}, true, "error sending request for url (https://127.0.0.1:9/latest.json): "},
      // The last failing endpoint's error wins.
      {{down, server.url("bad-date.json")}, true, "invalid value for `pub_date`"},
      {{server.url("missing.json")}, true, "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    auto checked = client(c.endpoints).check_for_update();
    const std::string which = c.endpoints.front() + " ...";
    if (c.fails) {
      ASSERT_FALSE(checked) << which;
      EXPECT_NE(checked.error().message.find(c.text), std::string::npos) << which << ": " << checked.error().message;
    } else {
      ASSERT_TRUE(checked) << which << ": " << checked.error().message;
      // An empty optional compares as "", the table's mark for no update.
      EXPECT_EQ(*checked ? (*checked)->version : "", c.text) << which;
    }
  }
}

TEST_F(Check, MissingPlatformFailsAlsoWhenNotNewer) {
  // The older version fails as well, so a missing platform is not hidden by the answer that
  // nothing is newer.
  for (const char* version : {"0.2.0", "0.1.0"}) {
    Json only_mac = {{"version", version},
                     {"platforms", {{"darwin-aarch64", {{"url", server.url("a.app")}, {"signature", "s"}}}}}};
    server.put("latest.json", only_mac.dump());
    auto windows = client({server.url("latest.json")});
    // Changing the target changes the keys looked up: first the one with the installer suffix,
    // then the bare one.
    windows.target = "windows";
    auto checked = windows.check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
              "response `platforms` object");
  }
}

// A release server that redirects to plain http, answers without end or too deep, or holds the
// answer back: the check ends with an error, quoting only a little of what the server sent.
TEST_F(Check, HostileServersAreRefusedAndBounded) {
  server.put("latest.json", manifest("0.2.0").dump());
  Json plain_package = manifest("0.2.0");
  plain_package["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/vorla.zip";
  server.put("plain-package.json", plain_package.dump());
  // A token this long shows whether the parser's message is cut before it is quoted.
  server.put("long-token.json", "[\"" + std::string(100'000, 't') + "\x1b\"]");  // an unescaped control
  struct Case {
    std::string path;
    std::string text;  // a part of the error's text
  };
  const Case cases[] = {
      {"redirect-http/latest.json", "Protocol \"http\" not supported"},
      {"plain-package.json", "the package URL `http://127.0.0.1:9/vorla.zip` must use a secure protocol like `https`"},
      {"deep/400000", "error decoding response body: the JSON document is nested deeper than 64 levels"},
      {"endless", "the response is larger than 1048576 bytes"},
      {"huge/700000000", "the response is larger than 1048576 bytes"},
      {"stall/10", "timed out"},
      {"short/1000", "the body ended after 1000 of the 2000 bytes its Content-Length announced"},
      {"long-token.json", "tttt...'"},
  };
  for (const auto& c : cases) {
    auto bounded = client({server.url(c.path)});
    // Lowered so that the stalled answer ends after two seconds.
    bounded.limits.check_timeout = std::chrono::seconds(2);
    auto checked = bounded.check_for_update();
    ASSERT_FALSE(checked) << c.path << " offered " << (*checked ? (*checked)->version : "nothing");
    EXPECT_NE(checked.error().message.find(c.text), std::string::npos) << c.path << ": " << checked.error().message;
    EXPECT_LT(checked.error().message.size(), 400u) << c.path;
    // An escape byte from the server must not reach a terminal or log through the error text.
    EXPECT_EQ(checked.error().message.find('\x1b'), std::string::npos) << c.path;
  }
}

// The URL is requested as the parser writes it: a blank in the path becomes %20.
TEST_F(Check, PackageUrlsAreTakenInTheirSerialisedForm) {
  Json blank = manifest("0.2.0");
  blank["platforms"]["linux-x86_64"]["url"] = server.url("a b.zip");
  server.put("latest.json", blank.dump());
  auto checked = client({server.url("latest.json")}).check_for_update();
  ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error().message);
  EXPECT_EQ((*checked)->download_url, server.url("a%20b.zip"));
}

TEST_F(Check, AnEndpointThatIsNoUrlAfterSubstitutionEndsTheCheck) {
  server.put("new.json", manifest("0.2.0").dump());
  // Braces are allowed in a host, so the template parses and the failure comes only after
  // substitution.
  auto c = client({"https://{{target}}.example/latest.json", server.url("new.json")});
  c.target = "bad host";  // a space is no host code point
  auto checked = c.check_for_update();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "invalid domain character");
  // The valid second endpoint is not asked either, unlike after a transport failure.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace vorla::updates
