// The host core's page-call path with a fake backend: key, origin, access check, dispatch and
// argument errors, events, and the start-up hook's failure.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/local_origin.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::host {
namespace {

using testing::FakeBackend;
using testing::FakeWindow;

// What the page's callback received. On a refusal, value holds the error text as a JSON string, so
// one comparison serves both outcomes.
struct Answer {
  bool ok;
  Json value;
};

// Runs an application whose start-up hook opens the given windows, then hands the test the app.
class HostTest : public ::testing::Test {
 protected:
  // The body runs inside the start-up hook, after both windows exist and while the app is alive.
  // Whatever a test wants to check about windows or scripts must be checked there, because the
  // backend is gone once the builder's run has ended.
  void run_app(std::function<void(App&)> body, CommandGroup shell_commands = {}) {
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value());
    auto backend = std::make_unique<FakeBackend>();
    // Ownership moves to the builder two lines below, so the plain pointer is taken first.
    backend_ = backend.get();
    Builder builder;
    builder.backend(std::move(backend)).commands(std::move(shell_commands)).setup([&](App& app) -> Result<> {
      for (const char* label : {"main", "child-3f2a"}) {
        WindowSpec spec;
        spec.label = label;
        spec.title = "Vorla";
        if (!app.create_window(spec)) return std::unexpected(Error{"window"});
      }
      body(app);
      return {};
    });
    auto status = builder.run(*config);
    ASSERT_TRUE(status.has_value());
  }

  // Gets the key as a page would, out of the text of the main window's first initialisation
  // script. The match refers to the string stored in the window, which outlives this call. It
  // works only while the app is running.
  std::string key() const {
    auto* window = static_cast<FakeWindow*>(backend_->find_window("main"));
    std::smatch match;
    std::regex pattern("const KEY = '([0-9a-f]+)'");
    EXPECT_TRUE(std::regex_search(window->spec.init_scripts.front(), match, pattern));
    return match[1];
  }

  // Sends one call and returns its answer, or nothing when it never settles.
  std::optional<Answer> call(App& app, std::string_view window, std::string_view document_url, Json body,
                             std::optional<std::string> key_override = std::nullopt) {
    return call_text(app, window, document_url, body.dump(), key_override);
  }
  std::optional<Answer> call_text(App& app, std::string_view window, std::string_view document_url, std::string body,
                                  std::optional<std::string> key_override = std::nullopt) {
    // The callback writes to this local by reference, so it must run before handle_page_call()
    // returns. That holds here because the fake backend runs posted work at once. A call that is
    // dropped leaves the optional empty.
    std::optional<Answer> answer;
    // The engine's origin of such a document is the URL's own; "null" stands for an opaque one.
    PageMessage message{{std::string(window), std::string(window), std::string(document_url), std::string(document_url),
                         true, document_},
                        key_override.value_or(key()),
                        std::move(body)};
    app.handle_page_call(std::move(message), [&](bool ok, std::string json) {
      answer = Answer{ok, Json::parse(json)};
    });
    return answer;
  }

  // Borrowed from the builder, which owns the backend; usable only inside the body given to
  // run_app().
  FakeBackend* backend_ = nullptr;
  uint64_t document_ = 1;  // the calling document's number
};

// Rights depend on the window and on the page's origin together. For example, main may ask for the
// version from LOCAL, while child-3f2a may not from the same address, and port 3001 instead of
// 3000 is enough for a refusal.
constexpr const char* LOCAL = "vorla-app://localhost/index.html";
constexpr const char* PRODUCTION = "https://app.vorla.com/desktop";
constexpr const char* DEVELOPMENT = "http://localhost:3000/desktop";

TEST_F(HostTest, PageCallsPassTheAccessCheckBeforeDispatch) {
  CommandGroup shell;
  // Echoes its argument, so a successful answer proves that the url reached the command. A failed
  // lookup is passed on unchanged, which is where the expected "invalid args" texts come from.
  shell.add_sync("open_external", [](const Call& call) -> Result<Json> {
    auto url = call.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    return Json(*url);
  });
  run_app(
      [&](App& app) {
        struct Case {
          const char* window;
          const char* document;
          Json body;
          bool ok;
          Json value;
        };
        // The error text tells how far a call got. "not allowed by ACL" means that it was stopped
        // at the access check, "not found" that it passed the check but has no handler, and
        // "invalid args" that the command itself ran. So plugin:menu|new from LOCAL passes the
        // check and fails at dispatch, under its short name "new".
        const Case cases[] = {
            {"main", LOCAL, {{"cmd", "plugin:app|version"}}, true, "0.1.2"},
            // The local scheme on another host is not the program's own pages.
            {"main",
             "vorla-app://elsewhere/index.html",
             {{"cmd", "plugin:app|version"}},
             false,
             "Command plugin:app|version not allowed by ACL"},
            {"child-3f2a",
             LOCAL,
             {{"cmd", "plugin:app|version"}},
             false,
             "Command plugin:app|version not allowed by ACL"},
            {"main",
             PRODUCTION,
             {{"cmd", "plugin:window|title"}},
             false,
             "Command plugin:window|title not allowed by ACL"},
            {"child-3f2a",
             PRODUCTION,
             {{"cmd", "plugin:updater|check"}},
             false,
             "Command plugin:updater|check not allowed by ACL"},
            {"child-3f2a",
             DEVELOPMENT,
             {{"cmd", "open_external"}, {"args", {{"url", "https://x.test/"}}}},
             true,
             "https://x.test/"},
            {"main",
             "http://localhost:3001/",
             {{"cmd", "open_external"}, {"args", {{"url", "https://x.test/"}}}},
             false,
             "Command open_external not allowed by ACL"},
            {"main",
             "null",
             {{"cmd", "open_external"}, {"args", {{"url", "https://x.test/"}}}},
             false,
             "Command open_external not allowed by ACL"},
            {"main",
             "about:blank",
             {{"cmd", "open_external"}, {"args", {{"url", "https://x.test/"}}}},
             false,
             "Command open_external not allowed by ACL"},
            {"main", LOCAL, {{"cmd", "plugin:opener"}}, false, "Command plugin:opener not allowed by ACL"},
            {"main", LOCAL, {{"cmd", "plugin:menu|new"}}, false, "Command new not found"},
            {"main", LOCAL, {{"cmd", "start_desktop_auth"}}, false, "Command start_desktop_auth not found"},
            {"main",
             DEVELOPMENT,
             {{"cmd", "open_external"}},
             false,
             "invalid args `url` for command `open_external`: command open_external missing required key url"},
            {"main",
             DEVELOPMENT,
             {{"cmd", "open_external"}, {"args", {{"url", 5}}}},
             false,
             "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
            {"main",
             DEVELOPMENT,
             {{"cmd", "open_external"}, {"bytes", {1, 2}}},
             false,
             "invalid args `url` for command `open_external`: command open_external expected a value for key url "
             "but the IPC call used a bytes payload"},
            {"main", PRODUCTION, {{"cmd", "plugin:window|internal_toggle_maximize"}}, true, nullptr},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.body.dump() + " from " + c.document + " in " + c.window);
          auto answer = call(app, c.window, c.document, c.body);
          ASSERT_TRUE(answer.has_value());
          EXPECT_EQ(answer->ok, c.ok);
          EXPECT_EQ(answer->value, c.value);
        }
        // Just one row of the table, the last, toggles this window. The fake flips the flag at
        // each toggle, so a second one reaching main would turn it back to false.
        EXPECT_TRUE(static_cast<FakeWindow*>(app.window("main"))->maximized);

        // A window acts on itself only, whatever label the page names.
        call(app, "child-3f2a", PRODUCTION,
             {{"cmd", "plugin:window|internal_toggle_maximize"}, {"args", {{"label", "main"}}}});
        // Had the label in the arguments been obeyed, main would have flipped back to false and
        // the child would have stayed as it was. Both flags are needed to tell the two apart.
        EXPECT_TRUE(static_cast<FakeWindow*>(app.window("main"))->maximized);
        EXPECT_TRUE(static_cast<FakeWindow*>(app.window("child-3f2a"))->maximized);
      },
      std::move(shell));
}

// A missing answer means that the callback never ran, unlike a refusal, which answers with ok
// false. The last body, 2 MiB of open brackets, would earn a "too large" answer with the right
// key, so silence shows that the key is checked first.
TEST_F(HostTest, CallsWithAWrongKeyNeverSettleAndTheKeyIsNotLogged) {
  run_app([&](App& app) {
    ::testing::internal::CaptureStderr();
    auto answer = call(app, "main", LOCAL, {{"cmd", "plugin:app|version"}}, "0123456789abcdef0123456789abcdef");
    auto logged = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.has_value());
    // Searches for the real key, not the wrong one that was sent: a log line comparing the two
    // must not give the real one away.
    EXPECT_EQ(logged.find(key()), std::string::npos);
    EXPECT_NE(logged.find("wrong invocation key"), std::string::npos);
    EXPECT_FALSE(call(app, "main", LOCAL, {{"cmd", "plugin:app|version"}}, "").has_value());
    // Nothing of a body is read without the key, however large or deep.
    EXPECT_FALSE(call_text(app, "main", LOCAL, std::string(2 << 20, '['), "0").has_value());
  });
}

// The counterpart of the wrong key: once the key is right, a body that cannot be used still gets
// an answer with ok false, so the page's call does not hang.
TEST_F(HostTest, EveryCallWithTheRightKeyIsAnswered) {
  CommandGroup shell;
  shell.add_sync("open_external", [](const Call& call) -> Result<Json> { return call.arg<std::string>("url"); });
  // The byte 0xFF occurs in no UTF-8 text, so the host has to replace it before the result can be
  // sent as JSON. The expected answer has U+FFFD in its place.
  shell.add_sync("open_child_window", [](const Call&) -> Result<Json> { return Json("name-\xFF.txt"); });
  run_app(
      [&](App& app) {
        struct Case {
          std::string body;
          bool ok;
          Json value;
        };
        // A call nested `depth` arrays and objects deep, whose url is `padding` bytes long.
        auto nested = [](std::size_t depth, std::size_t padding = 0) {
          // The call object and its args are the first two levels, so the loops below start at 2.
          // nested(64) adds 62 arrays to reach 64 levels. If brackets inside the strings were
          // counted too, each array would count three times, giving 188, and the call would be
          // refused.
          std::string text = R"({"cmd":"open_external","args":{"url":")" + std::string(padding, 'a') + R"(","x":)";
          // Brackets and an escaped quote inside strings do not nest.
          for (std::size_t i = 2; i < depth; ++i) text += R"(["\"{[",)";
          // The innermost value. Each opened array ends in a comma and needs an element after it;
          // at depth 2 there are no arrays and this is the value of x itself.
          text += "0";
          for (std::size_t i = 2; i < depth; ++i) text += "]";
          return text + "}}";
        };
        const std::string too_large = "page call too large: over 1048576 bytes";
        const std::string too_deep = "page call nested too deeply: over 64 levels";
        // Some bodies break several rules, which fixes the order of the checks: size, then depth,
        // then syntax. 16 MiB of brackets is "too large" rather than "too deep", and 100000
        // brackets before "not json" are "too deep" rather than "not JSON". For the size limit,
        // nested(2) is 47 bytes long, so 1048529 bytes of padding make exactly 1048576, which is
        // accepted, and one more is refused.
        const Case cases[] = {
            {"not json", false, "malformed page call: not JSON"},
            {nested(64), true, ""},
            {nested(65), false, too_deep},
            {std::string(100000, '[') + "not json", false, too_deep},
            {nested(2, (1 << 20) - nested(2).size()), true, std::string((1 << 20) - nested(2).size(), 'a')},
            {nested(2, (1 << 20) - nested(2).size() + 1), false, too_large},
            {std::string(16 << 20, '['), false, too_large},
            {"[1]", false, "malformed page call: not an object"},
            {R"({"args":{}})", false, "malformed page call: no command"},
            {R"({"cmd":7})", false, "malformed page call: no command"},
            // A lone surrogate, as JSON.stringify writes it, reads as U+FFFD; a pair stays a pair.
            {R"({"cmd":"open_external","args":{"url":"https://x.test/\ud800"}})", true, "https://x.test/\xEF\xBF\xBD"},
            {R"({"cmd":"open_external","args":{"url":"\udc00\ud83d\ude00\ud83d"}})", true,
             "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
            {R"({"cmd":"open_external","args":{"url":"\\ud800"}})", true, "\\ud800"},
            // A result that is not UTF-8 (here the command's own, as a file name could be) is still answered.
            {R"({"cmd":"open_child_window"})", true, "name-\xEF\xBF\xBD.txt"},
        };
        for (const auto& c : cases) {
          auto answer = call_text(app, "main", PRODUCTION, c.body);
          ASSERT_TRUE(answer.has_value()) << c.body;
          EXPECT_EQ(answer->ok, c.ok) << c.body;
          EXPECT_EQ(answer->value, c.value) << c.body;
        }
      },
      std::move(shell));
}

TEST_F(HostTest, EventsReachShellListenersAndPageListeners) {
  run_app([&](App& app) {
    Json heard;
    // The listener writes to a local by reference, and the emit call below delivers before it
    // returns, so heard can be compared straight afterwards.
    app.listen("demo://ping", [&](const Json& payload) { heard = payload; });
    auto listened = call(app, "child-3f2a", DEVELOPMENT,
                         {{"cmd", "plugin:event|listen"}, {"args", {{"event", "demo://ping"}, {"handler", 77}}}});
    ASSERT_TRUE(listened && listened->ok);
    auto emitted = call(app, "main", DEVELOPMENT,
                        {{"cmd", "plugin:event|emit"}, {"args", {{"event", "demo://ping"}, {"payload", {1, 2}}}}});
    ASSERT_TRUE(emitted && emitted->ok);
    EXPECT_EQ(heard, Json({1, 2}));
    auto& scripts = static_cast<FakeWindow*>(app.window("child-3f2a"))->scripts;
    // One emit gives one script in the window that listened. The number 77 was chosen by the page
    // when it registered, and comes back so that the page can find its handler.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("deliverEvent(77,"), std::string::npos);
    // The window that emitted has not listened, so nothing is sent back to it.
    EXPECT_TRUE(static_cast<FakeWindow*>(app.window("main"))->scripts.empty());

    // An event name with a space is refused, but still answered.
    auto bad = call(app, "main", DEVELOPMENT, {{"cmd", "plugin:event|emit"}, {"args", {{"event", "a b"}}}});
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->ok);
  });
}

TEST_F(HostTest, ListenersGoWithTheirDocumentWhenTheWindowShowsAnother) {
  run_app([&](App& app) {
    // Both windows register the same handler number. The child keeps its document and serves as
    // the control: its one script below proves that the event was really sent.
    for (const char* window : {"main", "child-3f2a"}) {
      auto listened = call(app, window, DEVELOPMENT,
                           {{"cmd", "plugin:event|listen"}, {"args", {{"event", "demo://ping"}, {"handler", 5}}}});
      ASSERT_TRUE(listened && listened->ok);
    }
    // The fake reports document_replaced before navigate() returns, so the host has already
    // dropped the old document's listeners when the event is emitted on the next line.
    app.window("main")->navigate(DEVELOPMENT);  // a reload: the same address, a new document
    app.emit("demo://ping", nullptr);
    EXPECT_TRUE(static_cast<FakeWindow*>(app.window("main"))->scripts.empty());
    EXPECT_EQ(static_cast<FakeWindow*>(app.window("child-3f2a"))->scripts.size(), 1u);
  });
}

TEST_F(HostTest, ADocumentsListenersAndEventNamesAreBounded) {
  run_app([&](App& app) {
    // Reads document_ through the fixture at each call, so changing that field later makes the
    // same lambda speak for another document.
    auto listen = [&](const std::string& event, uint64_t handler) {
      return call(app, "main", DEVELOPMENT,
                  {{"cmd", "plugin:event|listen"}, {"args", {{"event", event}, {"handler", handler}}}});
    };
    // Fills the allowance exactly, with handlers 0 to 255. The next one uses 1000, a number not
    // taken yet, so its refusal can only come from the count.
    for (uint64_t i = 0; i < MAX_PAGE_LISTENERS; ++i) ASSERT_TRUE(listen("demo://ping", i)->ok) << i;
    auto refused = listen("demo://ping", 1000);
    EXPECT_FALSE(refused->ok);
    // The limit is spelled out in the text here and in the event name's message below, so a change
    // to either constant must be matched in these strings.
    EXPECT_EQ(refused->value, "too many event listeners in this document (at most 256)");
    // Another document of the same window has its own allowance.
    document_ = 2;
    EXPECT_TRUE(listen("demo://ping", 1000)->ok);

    // A name of exactly the limit is accepted; the loop below adds one byte and expects both
    // listen and emit to refuse it.
    EXPECT_TRUE(listen(std::string(MAX_EVENT_NAME, 'e'), 1001)->ok);
    for (const char* cmd : {"plugin:event|listen", "plugin:event|emit"}) {
      auto long_name =
          call(app, "main", DEVELOPMENT,
               {{"cmd", cmd}, {"args", {{"event", std::string(MAX_EVENT_NAME + 1, 'e')}, {"handler", 1}}}});
      EXPECT_FALSE(long_name->ok) << cmd;
      EXPECT_EQ(long_name->value, "event name too long (at most 256 bytes)") << cmd;
    }
  });
}

TEST_F(HostTest, WindowsAreRefusedWhenTheLabelIsTakenAndGetTheBridgeFirst) {
  run_app([&](App& app) {
    WindowSpec spec;
    spec.label = "main";
    auto again = app.create_window(spec);
    ASSERT_FALSE(again.has_value());
    // The fake backend's own refusal says "label taken", so this text shows that the message is
    // the host's.
    EXPECT_EQ(again.error().message, "a window with label `main` already exists");
    auto* window = static_cast<FakeWindow*>(app.window("main"));
    // The bridge has to be the first script; key() in the fixture also relies on that position.
    EXPECT_NE(window->spec.init_scripts.front().find("__SHELL__"), std::string::npos);
  });
}

TEST(HostSetup, AFailingStartUpHookIsReportedAndEndsTheLoop) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  // Lives in the test rather than in the backend, because it is read after run() has returned and
  // the backend has been destroyed.
  bool quit_requested = false;
  auto backend = std::make_unique<FakeBackend>();
  backend->quit_requested = &quit_requested;
  std::vector<std::string> shown;  // what the program would show the user, and when
  Builder builder;
  builder.backend(std::move(backend))
      .setup([&](App&) -> Result<> {
        shown.push_back("hook");
        return std::unexpected(Error{"relative URL without a base"});
      })
      .fatal_error_display([&](std::string_view title, std::string_view text) {
        // Looks at the flag at the moment of display. The suffix appears only if quit was
        // requested before the message was shown, which pins down the order of the two.
        shown.push_back(std::string(title) + ": " + std::string(text) + (quit_requested ? " (after the loop)" : ""));
      });
  ::testing::internal::CaptureStderr();
  auto status = builder.run(*config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: relative URL without a base\n");
  ASSERT_TRUE(status.has_value());
  // A failed hook is not an error of run() itself: run() still returns a value, the exit status,
  // and that must not be zero.
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(quit_requested);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "hook", "Vorla: Failed to setup app: relative URL without a base (after the loop)"}));
}

// A task that ends the process itself (an update's installer) may start nothing once the loop is over.
TEST(HostEnd, NothingRunsUnlessEndingOnceTheLoopIsOver) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  // Optionals keep "never reached" apart from false: if the task did not get as far as an
  // assignment, the comparison at the end fails.
  std::optional<bool> during_loop, after_loop, ending_seen;
  bool ran_after = false;
  std::promise<void> started;
  Builder builder;
  builder.backend(std::make_unique<FakeBackend>()).setup([&](App& app) -> Result<> {
    during_loop = app.run_unless_ending([] {});
    // The task writes to the test's locals by reference. They are read only after run() has
    // returned, which relies on the application having stopped its tasks and waited for them by
    // then.
    app.tasks().spawn([&] {
      started.set_value();
      // Woken when the application stops its tasks, which is after its loop has ended.
      std::mutex mutex;
      std::condition_variable never;
      std::unique_lock lock(mutex);
      // The predicate stays false and nobody notifies the condition variable, so only the stop
      // token can end this wait.
      wait_unless_stopped(lock, never, app.tasks().stop_token(), [] { return false; });
      ending_seen = app.ending();
      after_loop = app.run_unless_ending([&] { ran_after = true; });
    });
    // The fake backend's loop ends as soon as its start callback returns. Without this wait it
    // could be over before the task had begun.
    started.get_future().wait();  // the task runs before the loop can end
    return {};
  });
  ASSERT_TRUE(builder.run(*config).has_value());
  EXPECT_EQ(during_loop, true);
  EXPECT_EQ(ending_seen, true);
  EXPECT_EQ(after_loop, false);
  EXPECT_FALSE(ran_after);
}

TEST(LocalOrigin, EveryPathFallsBackToTheIndexInLookupOrder) {
  EmbeddedFiles files = {
      {"/index.html", "index"}, {"/about.html", "about"}, {"/docs/index.html", "docs"}, {"/a b", "spaced"}};
  // The body tells which file was picked. A path is tried with .html added (/about) and as a
  // folder holding index.html (/docs), with or without a final slash, and after percent-decoding
  // (/a%20b). An invalid escape such as %zz falls back to the index like an unknown path.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index"},        {"", "index"},          {"/index.html", "index"}, {"/about", "about"},
      {"/about/", "about"},  {"/docs", "docs"},      {"/docs/", "docs"},       {"/a%20b", "spaced"},
      {"/missing", "index"}, {"/missing/", "index"}, {"/%zz", "index"},
  };
  for (auto [path, body] : cases) {
    SCOPED_TRACE(path);
    auto response = serve_embedded(files, path);
    EXPECT_EQ(response.body, body);
  }
  // The type belongs to the file that is served, here the index, and not to the path that was
  // asked for.
  EXPECT_EQ(serve_embedded(files, "/x").content_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace vorla::host
