// The WebView2 layer's portable rules: which document a page call belongs to (top document, frame,
// a document that has gone), where replies may go, the top-document wrapper of the initialisation
// scripts and the local origin's answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "host/webview2/page_routing.h"

namespace vorla::host::webview2 {
namespace {

constexpr char APP[] = "https://app.vorla.com/desktop";

TEST(DocumentRegistry, AttributesTopDocumentCallsOnlyToItsOwnOrigin) {
  DocumentRegistry documents;
  EXPECT_EQ(documents.attribute(TOP_FRAME, APP), std::nullopt) << "no document has started yet";
  documents.document_started(TOP_FRAME, APP);

  struct Case {
    const char* source;
    bool attributed;
  };
  const std::vector<Case> cases = {
      {APP, true},
      {"https://app.vorla.com/settings?x=1#y", true},  // the same document after history.pushState
      {"https://app.vorla.com:443/desktop", true},
      {"https://app.vorla.com:8443/desktop", false},
      {"http://app.vorla.com/desktop", false},
      {"https://evil.example/desktop", false},
      {"vorla-app://localhost/", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto document = documents.attribute(TOP_FRAME, c.source);
    EXPECT_EQ(document.has_value(), c.attributed) << c.source;
    if (document) {
      EXPECT_TRUE(documents.is_current(*document)) << c.source;
    }
  }
}

TEST(DocumentRegistry, FrameCallsBelongToTheFrameNotTheTopDocument) {
  DocumentRegistry documents;
  documents.document_started(TOP_FRAME, APP);
  const uint64_t frame = documents.frame_created();
  EXPECT_NE(frame, TOP_FRAME);
  EXPECT_EQ(documents.attribute(frame, "https://frame.example/"), std::nullopt) << "nothing loaded in the frame yet";

  documents.document_started(frame, "https://frame.example/embed");
  auto framed = documents.attribute(frame, "https://frame.example/embed");
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->frame, frame);
  // The engine reports a frame's message on the frame: it cannot pass for the top document's.
  EXPECT_EQ(documents.attribute(frame, APP), std::nullopt);
  EXPECT_EQ(documents.attribute(TOP_FRAME, "https://frame.example/embed"), std::nullopt);

  documents.frame_destroyed(frame);
  EXPECT_FALSE(documents.is_current(*framed));
  EXPECT_EQ(documents.attribute(frame, "https://frame.example/embed"), std::nullopt);
  // The top frame is never forgotten.
  documents.frame_destroyed(TOP_FRAME);
  EXPECT_TRUE(documents.attribute(TOP_FRAME, APP).has_value());
}

TEST(DocumentRegistry, ADocumentThatHasGoneGetsNoRepliesAndSpeaksForNobody) {
  DocumentRegistry documents;
  documents.document_started(TOP_FRAME, APP);
  auto first = documents.attribute(TOP_FRAME, APP);
  ASSERT_TRUE(first.has_value());

  // Cross-origin navigation: the old page's unload handlers may still post after the new one started.
  documents.url_changed(TOP_FRAME, "https://evil.example/");
  EXPECT_EQ(documents.attribute(TOP_FRAME, APP), std::nullopt) << "the engine already shows the next URL";
  documents.document_started(TOP_FRAME, "https://evil.example/");
  EXPECT_FALSE(documents.is_current(*first)) << "a reply to the first page must not reach the second";
  EXPECT_EQ(documents.attribute(TOP_FRAME, APP), std::nullopt);

  // Same URL again, as a new document (a reload): still a different document.
  documents.document_started(TOP_FRAME, APP);
  auto reloaded = documents.attribute(TOP_FRAME, APP);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_NE(reloaded->generation, first->generation);
  EXPECT_FALSE(documents.is_current(*first));
  EXPECT_TRUE(documents.is_current(*reloaded));
  EXPECT_FALSE(documents.is_current(DocumentRef{}));

  // Events name their document by its number: only the one still shown is found.
  const uint64_t frame = documents.frame_created();
  documents.document_started(frame, "https://frame.example/");
  auto framed = documents.attribute(frame, "https://frame.example/");
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(documents.current(reloaded->generation), reloaded);
  EXPECT_EQ(documents.current(framed->generation), framed);
  EXPECT_EQ(documents.current(first->generation), std::nullopt);
  EXPECT_EQ(documents.current(0), std::nullopt);
  documents.frame_destroyed(frame);
  EXPECT_EQ(documents.current(framed->generation), std::nullopt);
}

TEST(OriginKey, ComparesOriginsTheWayTheAccessCheckSeesThem) {
  EXPECT_EQ(origin_key("https://App.Vorla.com/a"), origin_key("https://app.vorla.com:443/b?c#d"));
  EXPECT_EQ(origin_key("vorla-app://localhost/"), origin_key("vorla-app://localhost/index.html"));
  EXPECT_NE(origin_key("vorla-app://localhost/"), origin_key("vorla-app://other/"));
  EXPECT_NE(origin_key("vorla-app://localhost/"), origin_key("other-app://localhost/"));
  // Opaque origins equal nothing but the same URL.
  EXPECT_NE(origin_key("data:text/html,a"), origin_key("data:text/html,b"));
  EXPECT_EQ(origin_key("about:blank"), origin_key("about:blank"));
  EXPECT_NE(origin_key("about:blank"), origin_key("https://app.vorla.com/"));
}

TEST(PagePost, AcceptsOnlyAnIdAndAStringBody) {
  auto post =
      parse_page_post(R"({"id": 42, "key": "k", "body": "{\"cmd\":\"x\"}", "origin": "https://forged.example"})");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->id, 42u);
  EXPECT_EQ(post->key, "k");
  EXPECT_EQ(post->body, R"({"cmd":"x"})");
  EXPECT_FALSE(post->opaque_origin);
  for (const char* text : {R"({"id": 1, "key": "k", "body": "", "opaqueOrigin": true})"}) {
    EXPECT_TRUE(parse_page_post(text)->opaque_origin) << text;
  }
  for (const char* text : {R"({"id": 1, "key": "k", "body": "", "opaqueOrigin": false})",
                           R"({"id": 1, "key": "k", "body": "", "opaqueOrigin": "true"})"}) {
    EXPECT_FALSE(parse_page_post(text)->opaque_origin) << text;
  }
  for (const char* bad :
       {R"({"id": -1, "body": "x"})", R"({"id": 1.5, "body": "x"})", R"({"id": "1", "body": "x"})",
        R"({"id": 1, "body": {}})", R"({"body": "x"})", R"({"id": 1})", R"("text")", "[1]", "{", ""}) {
    EXPECT_FALSE(parse_page_post(bad).has_value()) << bad;
  }
  // Oversized posts are dropped unread, whatever they hold.
  std::string huge = R"({"id": 1, "key": "k", "body": ")" + std::string(MAX_PAGE_POST_BYTES, 'a') + R"("})";
  EXPECT_FALSE(parse_page_post(huge).has_value());
  EXPECT_FALSE(parse_page_post(std::string(MAX_PAGE_POST_BYTES + 1, '[')).has_value());
}

TEST(EventMessage, NamesTheHandlerAndCarriesTheEventAsItIs) {
  const std::string event = R"({"event":"deep-link://new-url","id":3,"payload":["vorla://auth?code=a "]})";
  auto message = nlohmann::json::parse(event_message(9007199254740991, event));
  EXPECT_EQ(message["handler"], 9007199254740991);
  EXPECT_EQ(message["event"], nlohmann::json::parse(event));
}

TEST(ReplyMessage, CarriesTheResultAsJsonText) {
  for (bool ok : {true, false}) {
    const std::string answer = ok ? R"({"a":[1,"</script>\u2028"]})" : R"("Command x not allowed by ACL")";
    auto message = nlohmann::json::parse(reply_message(7, ok, answer));
    EXPECT_EQ(message["id"], 7);
    EXPECT_EQ(message["ok"], ok);
    EXPECT_EQ(message["json"], answer);
  }
}

TEST(TopDocumentOnly, WrapsTheScriptInAGuardedBlock) {
  EXPECT_EQ(top_document_only("var a = 1;"), "if (window === window.top) {\nvar a = 1;\n}\n");
  // A final line comment does not swallow the closing brace.
  EXPECT_TRUE(top_document_only("f(); // done").ends_with("// done\n}\n"));
}

TEST(DocumentCreatedScript, TheTransportFirstThenEachScriptForTheTopDocumentInOrder) {
  const std::string script = document_created_script("TRANSPORT();", {"first();", "second(); // last"});
  const auto transport = script.find("TRANSPORT();");
  const auto first = script.find("if (window === window.top) {\nfirst();");
  const auto second = script.find("if (window === window.top) {\nsecond(); // last\n}");
  ASSERT_EQ(transport, 0u);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Each in its own try block: one that throws leaves the next to run.
  EXPECT_EQ(script.substr(first - 6, 6), "try {\n");
  EXPECT_NE(script.find("} catch (e) { console.error(e); }", second), std::string::npos);
}

// A page's own blob: and data: documents load as in WebKitGTK; what would go to another program
// goes to the opener's check instead.
TEST(LoadsInWebView, WhatTheEngineRendersItselfAndTheLocalOrigin) {
  struct Case {
    const char* url;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"https://app.vorla.com/desktop", true},   {"http://127.0.0.1:8080/", true},
      {"vorla-app://localhost/index.html", true}, {"about:blank", true},
      {"vorla://auth/callback?code=1", false},    {"mailto:a@b.example", false},
      {"file:///C:/Windows/win.ini", false},      {"ms-settings:privacy", false},
      {"javascript:alert(1)", false},             {"about:settings", false},
      {"data:text/html,<p>x</p>", true},          {"not a url", false},
      {"blob:https://app.vorla.com/5d3c1a2e-0b7f-4c55-9a7e-1f2d3c4b5a69", true},
  };
  for (const Case& c : cases) EXPECT_EQ(loads_in_web_view(c.url, "vorla-app"), c.loads) << c.url;
}

TEST(PagePost, TheTransportsLargestCallFullyEscapedIsStillRead) {
  // Every unit of a call at the transport's limit escaped as \u0001: the host must read it (and
  // answer it, refused by its own limit) rather than drop it unanswered.
  std::string body;
  body.reserve(MAX_CALL_LENGTH * 6);
  for (std::size_t i = 0; i + 4 < MAX_CALL_LENGTH; ++i) body += "\\u0001";
  const std::string post = R"({"id":4503599627370495,"key":"0123456789abcdef0123456789abcdef","body":")" + body +
                           R"(","opaqueOrigin":false})";
  auto read = parse_page_post(post);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body.size(), MAX_CALL_LENGTH - 4);
}

TEST(LocalOrigin, ServesPathsOfItsSchemeStillPercentEncoded) {
  std::vector<std::string> asked;
  auto serve = [&](std::string_view path) {
    asked.emplace_back(path);
    return LocalResponse{"text/html; charset=utf-8", "<p>page</p>"};
  };
  struct Case {
    const char* url;
    const char* path;  // null: not served
  };
  const std::vector<Case> cases = {
      {"vorla-app://localhost/", "/"},
      {"vorla-app://localhost", "/"},
      {"vorla-app://localhost/a%20b/c.html?x=1#f", "/a%20b/c.html"},
      {"vorla-app://localhost/caf\xc3\xa9", "/caf%C3%A9"},
      {"https://app.vorla.com/", nullptr},
      {"vorla-apps://localhost/", nullptr},
      {"::", nullptr},
  };
  for (const Case& c : cases) {
    asked.clear();
    LocalOriginResponse response = local_origin_response(c.url, "vorla-app", serve);
    if (c.path) {
      EXPECT_EQ(asked, std::vector<std::string>{c.path}) << c.url;
      EXPECT_EQ(response.status, 200) << c.url;
      EXPECT_EQ(response.reason, "OK");
      // Its own fetches are cross-origin to the engine: the answer allows the local origin.
      EXPECT_EQ(response.headers,
                "Content-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: vorla-app://localhost");
      EXPECT_EQ(response.body, "<p>page</p>");
    } else {
      EXPECT_TRUE(asked.empty()) << c.url;
      EXPECT_EQ(response.status, 404) << c.url;
    }
  }
  EXPECT_EQ(local_origin_response("vorla-app://localhost/", "vorla-app", nullptr).status, 404);
}

}  // namespace
}  // namespace vorla::host::webview2
