/*
 * Checks which addresses a page may have opened, by building scopes from JSON lists of allow and
 * deny entries and passing sets of them to accept_open_url. An address is accepted when some scope
 * allows it and none denies it. Otherwise the caller gets a text that names the address and, if
 * one was requested, the program. The two scopes at the top are shared by the tests and stay
 * unchanged.
 */
#include "integrations/opener/url_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorla::integrations::opener {
namespace {

using nlohmann::json;

// Both shared scopes are built with this before the first test runs. Without a second argument
// nothing is denied.
UrlScope scope(json allow, json deny = json::array()) {
  auto built = UrlScope::from_json(allow, deny);
  EXPECT_TRUE(built.has_value()) << built.error();
  return *built;
}

// The link opener's general scope and the web application's scope 1.
const UrlScope GENERAL = scope(json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
const UrlScope WEB_APP = scope(
    json::parse(R"([{"url":"https://*"},{"url":"http://localhost:3000"},{"url":"http://localhost:3000/*"}])"));

struct Request {
  std::string url;
  // No value means the default handler. An empty string still counts as naming a program and is
  // refused, with a text that ends in "with ".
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
      EXPECT_TRUE(accepted.has_value()) << r.url << ": " << accepted.error();
    } else {
      ASSERT_FALSE(accepted.has_value()) << r.url;
      EXPECT_EQ(accepted.error(), *r.refusal);
    }
  }
}

// The first scope allows every https address, so the refusal can only come from the deny entry of
// the other. With no scopes at all, nothing is allowed.
TEST(OpenUrlScope, ADenyEntryOfAnyScopeWins) {
  const UrlScope blocking = scope(json::array(), json::parse(R"([{"url":"https://blocked.example/*"}])"));
  const std::vector<const UrlScope*> scopes = {&GENERAL, &blocking};
  EXPECT_FALSE(accept_open_url(scopes, "https://blocked.example/x", std::nullopt).has_value());
  EXPECT_TRUE(accept_open_url(scopes, "https://open.example/x", std::nullopt).has_value());
  EXPECT_FALSE(accept_open_url({}, "https://open.example/x", std::nullopt).has_value());
}

// An entry must be an object with a textual "url", and the deny list is checked as strictly as the
// allow list. A null list is no error.
TEST(OpenUrlScope, UnreadableEntriesAreAnError) {
  EXPECT_FALSE(UrlScope::from_json(json::parse(R"([{"path":"/x"}])"), json::array()).has_value());
  EXPECT_FALSE(UrlScope::from_json(json::parse(R"(["https://*"])"), json::array()).has_value());
  EXPECT_FALSE(UrlScope::from_json(json::array(), json::parse(R"([{"url":5}])")).has_value());
  EXPECT_TRUE(UrlScope::from_json(nullptr, nullptr).has_value());
}

}  // namespace
}  // namespace vorla::integrations::opener
