/*
 * Checks which URLs a page may have opened, and with what program. UrlScope reads lists of allow
 * and deny patterns, and accept_open_url judges a URL against several scopes at once: one has to
 * allow it and none may deny it. The first tests build their scopes by hand. The last takes them
 * from the production access table and follows a call's path: the table admits the caller, Scopes
 * picks the scopes in force, and accept_open_url decides.
 */
#include "integrations/opener/url_scope.h"

#include "config/access_table.h"
#include "config/build_settings.h"
#include "integrations/opener/opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorla::integrations::opener {
namespace {

using nlohmann::json;

UrlScope scope(json allow, json deny = json::array()) {
  auto built = UrlScope::from_json(allow, deny);
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(built.has_value()) << built.error().message;
  return *built;
}

// The link opener's general scope and the web application's scope 1.
const UrlScope GENERAL =
    scope(json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
const UrlScope WEB_APP =
    scope(json::parse(R"([{"url":"https://*"},{"url":"http://localhost:3000"},{"url":"http://localhost:3000/*"}])"));

struct Request {
  std::string url;
  // An empty string still names a program: the last request is refused with a text ending in "with
  // ". Only an absent value means the default handler.
  std::optional<std::string> with;
  std::optional<std::string> refusal;  // nothing when accepted
};

TEST(OpenUrlScope, AcceptsTheUnionAndRefusesEverythingElse) {
  const std::vector<const UrlScope*> scopes = {&GENERAL, &WEB_APP};
  const std::vector<Request> requests = {
      {"https://example.com/", {}, {}},
      {"http://example.com/a?b#c", {}, {}},
      {"mailto:someone@example.com", {}, {}},
      {"tel:+15551234", {}, {}},
      {"http://localhost:3000", {}, {}},
      // The match is case-sensitive: the page script always sends the parser's lower-case scheme.
      {"HTTPS://example.com/", {}, "Not allowed to open url HTTPS://example.com/"},
      {"Mailto:a@b.c", {}, "Not allowed to open url Mailto:a@b.c"},
      {"https:example.com", {}, "Not allowed to open url https:example.com"},
      {"ftp://example.com/", {}, "Not allowed to open url ftp://example.com/"},
      {"javascript:alert(1)", {}, "Not allowed to open url javascript:alert(1)"},
      {"file:///etc/passwd", {}, "Not allowed to open url file:///etc/passwd"},
      {"vscode://file/x", {}, "Not allowed to open url vscode://file/x"},
      {"", {}, "Not allowed to open url "},
      // No entry permits a program, whatever it is called.
      {"https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
      {"mailto:a@b.c", "", "Not allowed to open url mailto:a@b.c with "},
  };
  for (const auto& r : requests) {
    auto accepted = accept_open_url(scopes, r.url, r.with);
    if (!r.refusal) {
      EXPECT_TRUE(accepted.has_value()) << r.url << ": " << accepted.error().message;
    } else {
      ASSERT_FALSE(accepted.has_value()) << r.url;
      EXPECT_EQ(accepted.error().message, *r.refusal);
    }
  }
}

TEST(OpenUrlScope, ADenyEntryOfAnyScopeWins) {
  const UrlScope blocking = scope(json::array(), json::parse(R"([{"url":"https://blocked.example/*"}])"));
  const std::vector<const UrlScope*> scopes = {&GENERAL, &blocking};
  EXPECT_FALSE(accept_open_url(scopes, "https://blocked.example/x", std::nullopt).has_value());
  EXPECT_TRUE(accept_open_url(scopes, "https://open.example/x", std::nullopt).has_value());
  // With no scopes at all nothing is allowed, so refusal is the starting point.
  EXPECT_FALSE(accept_open_url({}, "https://open.example/x", std::nullopt).has_value());
}

TEST(OpenUrlScope, UnreadableEntriesAreAnError) {
  // An entry has to be an object with a text "url". The three failures are a missing key, a bare
  // string and a number, the last one in the deny list, which is checked as strictly. A null list
  // is accepted.
  EXPECT_FALSE(UrlScope::from_json(json::parse(R"([{"path":"/x"}])"), json::array()).has_value());
  EXPECT_FALSE(UrlScope::from_json(json::parse(R"(["https://*"])"), json::array()).has_value());
  EXPECT_FALSE(UrlScope::from_json(json::array(), json::parse(R"([{"url":5}])")).has_value());
  EXPECT_TRUE(UrlScope::from_json(nullptr, nullptr).has_value());
}

// The scopes as the configuration carries them reach the command through the admitted entries.
TEST(OpenUrlScope, ScopesOfTheAdmittedEntriesAndTheGeneralScopeApply) {
  auto table = config::build_access_table(config::PRODUCTION_BASE_URL);
  ASSERT_TRUE(table.has_value());
  auto scopes = Scopes::from_table(*table);
  ASSERT_TRUE(scopes.has_value()) << scopes.error().message;

  config::CallOrigin production;
  // Only the origin is kept, that is scheme, host and port, so the path of the base URL plays no
  // part in the check.
  production.remote = url::Url::parse(config::PRODUCTION_BASE_URL)->origin();
  config::CallOrigin local;
  local.local = true;
  struct Caller {
    const char* window;
    config::CallOrigin origin;
    std::size_t scopes_in_force;  // the general scope and scope 1
  };
  for (const auto& caller :
       {Caller{"main", production, 2}, Caller{"child-3f2a", production, 2}, Caller{"main", local, 2}}) {
    auto admitted = table->check("plugin:opener|open_url", caller.window, caller.window, caller.origin);
    // An empty result means that no entry admits the caller. The test stops here, since the scopes
    // looked up next would say nothing about an admitted call.
    ASSERT_FALSE(admitted.empty()) << caller.window;
    auto in_force = scopes->for_call(admitted);
    EXPECT_EQ(in_force.size(), caller.scopes_in_force) << caller.window;
    EXPECT_TRUE(accept_open_url(in_force, "mailto:a@b.c", std::nullopt).has_value());
    EXPECT_TRUE(accept_open_url(in_force, "http://localhost:3000/x", std::nullopt).has_value());
    EXPECT_FALSE(accept_open_url(in_force, "HTTPS://app.vorla.com/", std::nullopt).has_value());
    // The URL alone would pass, so it is the named program that causes this refusal.
    EXPECT_FALSE(accept_open_url(in_force, "https://app.vorla.com/", "xdg-open").has_value());
  }
  // The general scope alone still allows its four kinds.
  config::AdmittedRules none;
  // The general scope comes back even when no entry was admitted. A result from for_call is
  // therefore no sign that the call is permitted; the table's check has to decide that first.
  auto general_only = scopes->for_call(none);
  ASSERT_EQ(general_only.size(), 1u);
  EXPECT_TRUE(accept_open_url(general_only, "tel:+1", std::nullopt).has_value());
  EXPECT_FALSE(accept_open_url(general_only, "ssh://host", std::nullopt).has_value());
}

}  // namespace
}  // namespace vorla::integrations::opener
