// The WebView2 layer on the scripted WebView2 runtime (the test double built as WebView2Loader.dll beside
// this program): the Win32 backend's windows with the real web view layer, the page played through
// the double's control interface, and the double's ledger clean at the end of every case.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/crash_loop.h"
#include "host/win32/webview2_options.h"
#include "host/win32/win32_backend.h"
#include "webview2_runtime.h"

namespace vorla::host::win32 {
namespace {

using Json = nlohmann::json;

constexpr char APP[] = "https://app.vorla.test/desktop";
constexpr char FALLBACK[] = "vorla-app://localhost/";

Json control(Json command) {
  Json answer = Json::parse(webview2_runtime::control(command.dump()));
  EXPECT_TRUE(answer.value("ok", false)) << command.dump() << " -> " << answer.dump();
  return answer;
}

// Handles the thread's queued messages (the backend's posted work and window messages); the
// loop's end, asked for when the last window goes, is not this test's business.
bool pump_messages() {
  bool any = false;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    any = true;
    if (message.message == WM_QUIT) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return any;
}

// Delivers everything queued, the backend's and the double's; a callback withheld because it would
// have run inside another fails here with the double's log.
void run_until_idle() {
  pump_messages();
  do {
    control({{"op", "run_until_idle"}, {"timeout_ms", 10000}});
  } while (pump_messages());
}

Json views() { return control({{"op", "state"}})["views"]; }

Json timeline(const std::string& event) {
  Json found = Json::array();
  const Json answer = control({{"op", "timeline"}});
  for (const Json& entry : answer["timeline"]) {
    if (entry.value("event", "") == event) found.push_back(entry);
  }
  return found;
}

std::string page_post(uint64_t id, const std::string& body) {
  return Json{{"id", id}, {"key", "key"}, {"body", body}, {"opaqueOrigin", false}}.dump();
}

class WebView2ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case runs in its own process (its own CTest entry), so with a fresh double.
    backend_ = std::make_unique<Win32Backend>(webview2_web_content());
    BackendSettings settings;
    settings.identifier = "com.vorla.webview2-test";
    settings.local_scheme = "vorla-app";
    settings.serve_local = [](std::string_view) { return LocalResponse{"text/html", "<p>local</p>"}; };
    settings.on_page_call = [this](PageMessage message, PageReply reply) {
      calls_.push_back(message);
      if (on_call_) on_call_(message, std::move(reply));
    };
    settings.on_window_event = [this](const WindowEvent& event) {
      if (event.kind == WindowEventKind::document_replaced) ++documents_replaced_;
    };
    settings.on_download = [this](const DownloadRequest& request) -> std::optional<DownloadTarget> {
      if (on_download_) return on_download_(request);
      return std::nullopt;
    };
    settings.on_fatal_error = [this](const Error& error) { fatal_.push_back(error.message); };
    settings.fallback_url = FALLBACK;
    settings.now = [this] { return now_; };
    settings.on_external_link = [this](const ExternalLink& link) {
      links_.push_back(link.window_label + " " + link.url);
    };
    ASSERT_TRUE(backend_->start(std::move(settings)));
  }

  void TearDown() override {
    backend_.reset();
    run_until_idle();
    Json report = control({{"op", "report"}})["report"];
    EXPECT_TRUE(report.value("clean", false)) << report.dump(2);
  }

  BackendWindow* open(const std::string& label, const std::string& url = APP) {
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = label;
    spec.inner_size = {640, 480};
    spec.init_scripts = {"window.bridge = 1;", "window.integration = 2;"};
    auto created = backend_->create_window(spec);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
    return created ? *created : nullptr;
  }

  // The messages the host posted into the current document of a view's frame.
  static Json messages(int view, uint64_t frame = 0) {
    return control({{"op", "messages"}, {"view", view}, {"frame", frame}})["messages"];
  }

  std::unique_ptr<Win32Backend> backend_;
  std::vector<PageMessage> calls_;
  std::function<void(const PageMessage&, PageReply)> on_call_;
  std::function<std::optional<DownloadTarget>(const DownloadRequest&)> on_download_;
  std::vector<std::string> fatal_;
  std::vector<std::string> links_;
  int documents_replaced_ = 0;
  CrashLoopGuard::Clock::time_point now_ = CrashLoopGuard::Clock::now();  // stands still unless a test moves it
};

TEST_F(WebView2ContentTest, APageCallThatOpensAWindowIsServedAfterTheEnginesCallback) {
  // The page's window.open("/settings") becomes a call whose command creates a child window; the
  // child's web view completes only once no callback of the engine is running.
  on_call_ = [this](const PageMessage&, PageReply reply) {
    EXPECT_NE(open("settings", std::string(APP) + "/settings"), nullptr);
    reply(true, "null");
  };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "post"}, {"view", 1}, {"json", page_post(7, R"({"cmd":"open_child_window"})")}});
  run_until_idle();

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].caller.url, APP);
  EXPECT_TRUE(calls_[0].caller.main_frame);
  Json shown = views();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["source"], std::string(APP) + "/settings");
  EXPECT_EQ(messages(1), Json::array({{{"id", 7}, {"ok", true}, {"json", "null"}}}));
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(WebView2ContentTest, WhatTheWindowAsksBeforeItsWebViewExistsHappensOnceItDoes) {
  BackendWindow* window = open("main");
  ASSERT_NE(window, nullptr);
  window->navigate(std::string(APP) + "/later");
  window->evaluate_script("1 + 1");
  window->focus();
  EXPECT_EQ(backend_->windows().size(), 1u) << "listed at once, with its handle";
  run_until_idle();
  Json shown = views();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["source"], std::string(APP) + "/later");
  EXPECT_TRUE(shown[0]["visible"].get<bool>());
  // The script runs in the page asked for, not in the initial about:blank.
  const Json ran = timeline("execute_script");
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0]["script"], "1 + 1");
  EXPECT_EQ(ran[0]["url"], std::string(APP) + "/later");
  // One document-created script: the transport first, then the top document's scripts in order.
  Json scripts = control({{"op", "scripts"}, {"view", 1}})["scripts"];
  ASSERT_EQ(scripts.size(), 1u);
  const std::string script = scripts[0];
  EXPECT_NE(script.find("__VORLA_IPC__"), std::string::npos);
  EXPECT_LT(script.find("__VORLA_IPC__"), script.find("window.bridge = 1;"));
  EXPECT_LT(script.find("window.bridge = 1;"), script.find("window.integration = 2;"));
}

TEST_F(WebView2ContentTest, AWindowDestroyedWhileItsWebViewIsCreatedLeavesNothingBehind) {
  ASSERT_NE(open("keeper"), nullptr);  // so that the loop does not end with the last window
  BackendWindow* window = open("main");
  ASSERT_NE(window, nullptr);
  window->close();
  run_until_idle();
  ASSERT_EQ(backend_->windows().size(), 1u);
  EXPECT_EQ(backend_->windows()[0]->label(), "keeper");
  EXPECT_TRUE(fatal_.empty()) << fatal_.front();
  // Its web view's creation was under way: the window's destruction aborted it (E_ABORT), which
  // is no failure. The ledger (TearDown) shows nothing of it still held.
  const Json created = timeline("controller_created");
  EXPECT_TRUE(std::any_of(created.begin(), created.end(),
                          [](const Json& entry) { return entry["hresult"] == "0x80004004"; }))
      << created.dump();
}

// The engine let go (an installer takes over) while a web view is being created: its window stays,
// so the web view still arrives, and is closed at once.
TEST_F(WebView2ContentTest, AWebViewThatArrivesAfterItsContentWentIsClosed) {
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  ASSERT_NE(open("settings", std::string(APP) + "/settings"), nullptr);
  backend_->release_engine();
  run_until_idle();
  EXPECT_EQ(backend_->windows().size(), 2u);
  Json shown = views();
  ASSERT_EQ(shown.size(), 2u) << "the second window's web view arrived";
  EXPECT_TRUE(shown[0]["closed"].get<bool>());
  EXPECT_TRUE(shown[1]["closed"].get<bool>()) << "left open";
}

TEST_F(WebView2ContentTest, StartUpFailuresNameTheRuntimesError) {
  struct Case {
    Json configure;
    bool at_once;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"fail_environment", {{"hresult", "0x80070002"}, {"mode", "sync"}}}},
       true,
       "the Microsoft Edge WebView2 runtime is not installed (HRESULT 0x80070002"},
      {{{"fail_environment", {{"hresult", "0x80004005"}, {"mode", "async"}}}},
       false,
       "the Microsoft Edge WebView2 runtime failed to start (HRESULT 0x80004005"},
      {{{"fail_controller", {{"hresult", "0x8007000E"}, {"mode", "async"}}}},
       false,
       "the Microsoft Edge WebView2 runtime failed to create a web view (HRESULT 0x8007000E"},
      {{{"unavailable", {"ICoreWebView2_4"}}},
       false,
       "the Microsoft Edge WebView2 runtime is too old: it lacks ICoreWebView2_4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configure.dump());
    // Each case its own backend, and so its own environment.
    backend_.reset();
    SetUp();
    fatal_.clear();
    Json configure = c.configure;
    configure["op"] = "configure";
    control(configure);
    WindowSpec spec;
    spec.label = "main";
    spec.url = APP;
    auto created = backend_->create_window(spec);
    run_until_idle();
    if (c.at_once) {
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(created.error().message.starts_with(c.text)) << created.error().message;
      EXPECT_TRUE(fatal_.empty());
    } else {
      ASSERT_TRUE(created.has_value());
      ASSERT_EQ(fatal_.size(), 1u);
      EXPECT_TRUE(fatal_[0].starts_with(c.text)) << fatal_[0];
    }
    control({{"op", "configure"},
             {"fail_environment", nullptr},
             {"fail_controller", nullptr},
             {"unavailable", Json::array()}});
  }
}

// A runtime pinned before ICoreWebView2_18 lacks only a hardening: the program runs.
TEST_F(WebView2ContentTest, ARuntimeWithoutAHardeningOnlyInterfaceStillShowsThePage) {
  control({{"op", "configure"}, {"unavailable", {"ICoreWebView2_18"}}});
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  EXPECT_TRUE(fatal_.empty()) << fatal_.front();
  ASSERT_EQ(views().size(), 1u);
  EXPECT_TRUE(views()[0]["visible"].get<bool>());
  EXPECT_EQ(views()[0]["source"], APP);
  control({{"op", "configure"}, {"unavailable", Json::array()}});
}

// A refused call is answered with its error; one the host drops (a wrong key) never settles, as on
// Linux: the page cannot tell a wrong key from a slow command.
TEST_F(WebView2ContentTest, RefusedCallsAreAnsweredDroppedOnesNever) {
  on_call_ = [](const PageMessage& message, PageReply reply) {
    if (message.body.find("drop") != std::string::npos) return;  // a wrong key: dropped unanswered
    reply(false, "\"Command x not allowed by ACL\"");
  };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "post"}, {"view", 1}, {"json", page_post(1, R"({"cmd":"x"})")}});
  control({{"op", "post"}, {"view", 1}, {"json", page_post(2, R"({"cmd":"drop"})")}});
  run_until_idle();
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(messages(1), Json::array({{{"id", 1}, {"ok", false}, {"json", "\"Command x not allowed by ACL\""}}}));
}

// An answer that comes after its document has gone reaches no other document of the frame.
TEST_F(WebView2ContentTest, AnAnswerAfterItsDocumentHasGoneReachesNoOtherDocument) {
  std::vector<PageReply> held;
  on_call_ = [&held](const PageMessage&, PageReply reply) { held.push_back(std::move(reply)); };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "post"}, {"view", 1}, {"json", page_post(1, "{}")}});
  run_until_idle();
  ASSERT_EQ(held.size(), 1u);
  control({{"op", "navigate"}, {"view", 1}, {"url", std::string(APP) + "/next"}});
  run_until_idle();
  held[0](true, "\"late\"");
  run_until_idle();
  EXPECT_EQ(messages(1), Json::array());
}

TEST_F(WebView2ContentTest, TheEngineDecidesNothingAPageAsksForItself) {
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "permission"}, {"view", 1}, {"url", APP}, {"kind", 1}});  // the microphone
  control({{"op", "external"}, {"view", 1}, {"url", "vorla://auth/callback?code=stolen"}});
  control({{"op", "navigate"}, {"view", 1}, {"url", "vorla://auth/callback?code=stolen"}});
  control({{"op", "external"}, {"view", 1}, {"url", "mailto:someone@vorla.test"}});
  control({{"op", "new_window"}, {"view", 1}, {"url", "https://elsewhere.test/"}});
  run_until_idle();
  EXPECT_EQ(timeline("permission").at(0)["outcome"], "denied");
  for (const Json& launch : timeline("external_scheme")) EXPECT_EQ(launch["outcome"], "cancelled") << launch.dump();
  // Links of other schemes are the core's to decide (its opener's scheme check), never the engine's.
  EXPECT_EQ(links_,
            (std::vector<std::string>{"main vorla://auth/callback?code=stolen",
                                      "main vorla://auth/callback?code=stolen", "main mailto:someone@vorla.test"}));
  EXPECT_EQ(timeline("new_window").at(0)["outcome"], "handled");
  EXPECT_EQ(views()[0]["source"], APP) << "the navigation to another scheme was cancelled";
  // What the engine renders itself loads in the window: a page's own blob: and data: documents.
  for (const std::string url : {"blob:https://app.vorla.test/5d3c1a2e", "data:text/html,<p>made</p>"}) {
    control({{"op", "navigate"}, {"view", 1}, {"url", url}});
    run_until_idle();
    EXPECT_EQ(views()[0]["source"], url);
  }
  EXPECT_EQ(links_.size(), 3u);

  // The engine's own tools and keys are off in a shipped build, and its context menu keeps only
  // what acts on the page itself: no Inspect, no saving or printing the page's files.
  Json settings = views()[0]["settings"];
#ifdef NDEBUG
  EXPECT_EQ(settings["AreDevToolsEnabled"], false);
  EXPECT_EQ(settings["AreBrowserAcceleratorKeysEnabled"], false);
  const std::map<std::string, Json> menus = {
      {"page", Json::array({"back", "forward", "reload"})},
      {"link", Json::array({"openLinkInNewWindow", "copyLinkLocation"})},
      {"image", Json::array({"copyImage", "copyImageLocation"})},
      {"selection", Json::array({"copy"})},
  };
#else
  const std::map<std::string, Json> menus = {
      {"page", Json::array({"back", "forward", "reload", "saveAs", "print", "inspectElement"})},
  };
#endif
  for (const auto& [target, shown] : menus) {
    control({{"op", "context_menu"}, {"view", 1}, {"target", target}});
    run_until_idle();
    EXPECT_EQ(timeline("context_menu").back()["shown"], shown) << target;
  }
  EXPECT_EQ(settings["IsStatusBarEnabled"], false);
  EXPECT_EQ(settings["IsWebMessageEnabled"], true);
}

TEST_F(WebView2ContentTest, ProcessFailuresBringThePagesBack) {
  ASSERT_NE(open("main"), nullptr);
  ASSERT_NE(open("second", std::string(APP) + "/second"), nullptr);
  run_until_idle();
  control({{"op", "navigate"}, {"view", 1}, {"url", std::string(APP) + "/moved"}});
  run_until_idle();

  control({{"op", "process_failed"}, {"view", 1}, {"kind", 1}});  // the render process
  run_until_idle();
  const Json shown_after_crash = timeline("document").back();
  EXPECT_EQ(shown_after_crash["url"], std::string(APP) + "/moved") << "reloaded";
  EXPECT_FALSE(shown_after_crash["error_page"].get<bool>()) << "reloaded from the engine's error page";
  EXPECT_EQ(views().size(), 2u);

  control({{"op", "process_failed"}, {"view", 1}, {"kind", 0}});  // the browser process
  run_until_idle();
  Json shown = views();
  ASSERT_EQ(shown.size(), 4u) << "both windows' web views recreated";
  std::vector<std::string> sources{shown[2]["source"], shown[3]["source"]};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{std::string(APP) + "/moved", std::string(APP) + "/second"}));
  EXPECT_TRUE(fatal_.empty());
  EXPECT_EQ(timeline("environment").size(), 2u) << "one new environment";

  // The browser process ends again and no new one can start: nothing can show the program.
  control({{"op", "configure"}, {"fail_environment", {{"hresult", "0x80004005"}, {"mode", "async"}}}});
  control({{"op", "process_failed"}, {"view", 3}, {"kind", 0}});
  run_until_idle();
  ASSERT_FALSE(fatal_.empty()) << "the windows went without a word";
  EXPECT_TRUE(fatal_[0].starts_with("the Microsoft Edge WebView2 runtime failed to start (HRESULT 0x80004005"))
      << fatal_[0];
  EXPECT_EQ(timeline("environment").size(), 3u) << "recreated once";
}

// A page that crashes its render process on every load is reloaded a few times a minute, then
// replaced by the fallback page; the fallback page crashing as often is left alone.
TEST_F(WebView2ContentTest, ARenderProcessCrashLoopEndsOnTheFallbackPage) {
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  std::vector<std::string> shown;
  for (int crash = 0; crash < 6; ++crash) {
    if (crash == 5) now_ += CrashLoopGuard::PERIOD;  // a minute later the guard reloads again
    control({{"op", "process_failed"}, {"view", 1}, {"kind", 1}});
    run_until_idle();
    const Json document = timeline("document").back();
    shown.push_back(document["error_page"].get<bool>() ? "error page" : document["url"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{APP, APP, APP, FALLBACK, "error page", FALLBACK}));
}

// A download settles once it is whole, or once nothing will resume it: an interruption of the kinds
// the runtime may restart by itself (FILE_TOO_SHORT 10, FILE_HASH_MISMATCH 11) is got over, by the
// runtime or, where it does not, by the layer, a few times; any other (NETWORK_FAILED 12) is final.
TEST_F(WebView2ContentTest, DownloadsSettleWhenNothingWillResumeThemAndEndWithTheirWindow) {
  std::vector<std::string> settled;
  std::vector<std::filesystem::path> files;
  auto folder = std::filesystem::temp_directory_path() / "vorla-webview2-test-downloads";
  std::filesystem::create_directories(folder);
  on_download_ = [&](const DownloadRequest& request) -> std::optional<DownloadTarget> {
    auto file = folder / (std::to_string(files.size()) + ".bin");
    std::ofstream(file).put('\0');
    files.push_back(file);
    return DownloadTarget{file, [&settled, url = request.url](const vorla::Result<>& outcome) {
                            settled.push_back(url.substr(url.find_last_of('/') + 1) + (outcome ? " done" : " failed"));
                          }};
  };
  BackendWindow* window = open("main");
  ASSERT_NE(window, nullptr);
  run_until_idle();
  const std::string text = "the whole file\n";
  struct Case {
    std::string name;
    Json options;
    int auto_resumes;  // how often the runtime still restarts a download by itself
  };
  const std::vector<Case> cases = {
      {"restarted-by-the-runtime", {{"interrupt", 10}, {"resumable", true}}, 1},
      {"final", {{"interrupt", 12}, {"resumable", true}}, 1},
      {"not-resumable", {{"interrupt", 10}, {"resumable", false}}, 1},
      {"whole", Json::object(), 1},
      {"restarted-by-the-layer", {{"interrupt", 11}, {"resumable", true}, {"interruptions", 2}}, 0},
      {"never-whole", {{"interrupt", 10}, {"resumable", true}, {"interruptions", 10}}, 0},
  };
  for (const Case& c : cases) {
    control({{"op", "configure"}, {"download_auto_resumes", c.auto_resumes}});
    Json command = c.options;
    command.update({{"op", "download"}, {"view", 1}, {"url", std::string(APP) + "/" + c.name}, {"text", text}});
    control(command);
    run_until_idle();
  }
  ASSERT_EQ(settled, (std::vector<std::string>{"restarted-by-the-runtime done", "final failed", "not-resumable failed",
                                               "whole done", "restarted-by-the-layer done", "never-whole failed"}));
  ASSERT_EQ(files.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool done = settled[i].ends_with(" done");
    EXPECT_EQ(std::filesystem::exists(files[i]), done) << cases[i].name;
    if (done) EXPECT_EQ(std::filesystem::file_size(files[i]), text.size()) << cases[i].name;
  }
  std::vector<std::string> resumed;
  for (const Json& entry : timeline("download_resumed")) resumed.push_back(entry["by"]);
  EXPECT_EQ(resumed, (std::vector<std::string>{"runtime", "program", "program", "program", "program", "program"}));

  // The window goes with a download still running: cut off, its file removed, nobody told.
  control({{"op", "download"}, {"view", 1}, {"url", std::string(APP) + "/stalled"}, {"text", text}, {"stall", true}});
  run_until_idle();
  ASSERT_EQ(files.size(), cases.size() + 1);
  EXPECT_TRUE(std::filesystem::exists(files.back()));
  window->close();
  run_until_idle();
  EXPECT_FALSE(std::filesystem::exists(files.back()));
  EXPECT_EQ(settled.size(), cases.size());
  std::filesystem::remove_all(folder);
}

// A navigate() request hears of its own navigation's failure only (matched by NavigationId): not of
// a page's navigation that fails meanwhile, not once a newer request has replaced it.
TEST_F(WebView2ContentTest, ANavigationsFailureReachesOnlyItsRequest) {
  const std::string down = std::string(APP) + "/down";
  control({{"op", "configure"}, {"navigation_errors", {{down, 13}}}});  // HOST_NAME_NOT_RESOLVED
  BackendWindow* window = open("main");
  ASSERT_NE(window, nullptr);
  run_until_idle();
  std::vector<std::string> failures;
  auto hear = [&failures](std::string name) {
    return [&failures, name](const Error& error) { failures.push_back(name + ": " + error.message); };
  };
  window->navigate(down, hear("down"));
  run_until_idle();
  EXPECT_EQ(failures,
            (std::vector<std::string>{"down: the page could not be loaded: the host name could not be resolved"}));

  // The page's own navigation fails while the request goes elsewhere and loads.
  failures.clear();
  control({{"op", "navigate"}, {"view", 1}, {"url", std::string(APP) + "/page"}, {"error", 7}});
  window->navigate(std::string(APP) + "/fine", hear("fine"));
  run_until_idle();
  // A request replaced by a newer one reports nothing, even when its navigation fails.
  window->navigate(down, hear("replaced"));
  window->navigate(std::string(APP) + "/again", hear("again"));
  run_until_idle();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(views()[0]["source"], std::string(APP) + "/again");
}

TEST_F(WebView2ContentTest, AFramesDocumentIsTheOneItsCommittedNavigationBrought) {
  on_call_ = [](const PageMessage&, PageReply reply) { reply(true, "null"); };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  const uint64_t frame =
      control({{"op", "create_frame"}, {"view", 1}, {"url", "https://embed.test/start"}})["frame"].get<uint64_t>();
  run_until_idle();
  // Redirected on the way: the document is the redirect's target, not the URL first asked for.
  control({{"op", "navigate"},
           {"view", 1},
           {"frame", frame},
           {"url", "https://first.test/"},
           {"redirects", {"https://embed.test/landed"}}});
  run_until_idle();
  control({{"op", "post"}, {"view", 1}, {"frame", frame}, {"json", page_post(3, "{}")}});
  run_until_idle();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_FALSE(calls_[0].caller.main_frame);
  EXPECT_EQ(calls_[0].caller.url, "https://embed.test/landed");

  // Two navigations overlap: the newer cancels the older, whose document never comes.
  control({{"op", "navigate"}, {"view", 1}, {"frame", frame}, {"url", "https://older.test/"}});
  control({{"op", "navigate"}, {"view", 1}, {"frame", frame}, {"url", "https://embed.test/newer"}});
  run_until_idle();
  control({{"op", "post"}, {"view", 1}, {"frame", frame}, {"json", page_post(4, "{}")}});
  control(
      {{"op", "post"}, {"view", 1}, {"frame", frame}, {"json", page_post(5, "{}")}, {"source", "https://older.test/"}});
  run_until_idle();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].caller.url, "https://embed.test/newer");

  // A navigation commits, and a newer one starts before the older's ContentLoading: the document
  // is the one the committed navigation brought, not the last one started.
  control({{"op", "navigate"}, {"view", 1}, {"frame", frame}, {"url", "https://embed.test/committed"}});
  ASSERT_TRUE(control({{"op", "step"}, {"until", "NavigationStarting"}})["ok"].get<bool>());
  control({{"op", "navigate"},
           {"view", 1},
           {"frame", frame},
           {"url", "https://later.test/"},
           {"redirects", {"https://later.test/a", "https://later.test/b"}}});
  ASSERT_TRUE(control({{"op", "step"}, {"until", "ContentLoading"}})["ok"].get<bool>());
  control({{"op", "post"},
           {"view", 1},
           {"frame", frame},
           {"json", page_post(7, "{}")},
           {"source", "https://embed.test/committed"}});
  run_until_idle();
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].caller.url, "https://embed.test/committed");

  // The frame's render process ends: the engine's error page, which no navigation the layer saw
  // brought, is no document of the page's. A call that claims the page's address is refused with an
  // answer, never attributed (nor left pending).
  control({{"op", "process_failed"}, {"view", 1}, {"kind", 3}, {"frames", {frame}}});
  run_until_idle();
  control({{"op", "post"},
           {"view", 1},
           {"frame", frame},
           {"json", page_post(6, "{}")},
           {"source", "https://embed.test/newer"}});
  run_until_idle();
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(messages(1, frame), Json::array({{{"id", 6}, {"ok", false}, {"json", "\"the call was refused\""}}}));
}

// The local origin's pages are served in frames of every page: the web view's filter covers every
// frame where the runtime can say so (ICoreWebView2_22); an older runtime's covers only the main
// frame and its same-origin frames.
TEST_F(WebView2ContentTest, TheLocalOriginIsServedInFramesOfEveryOrigin) {
  auto served = [](const std::string& url, int view) {
    for (const Json& entry : timeline("resource")) {
      if (entry["url"] == url && entry["view"] == view) return entry["response"].is_object();
    }
    return false;
  };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "create_frame"}, {"view", 1}, {"url", "vorla-app://localhost/frame.html"}});
  run_until_idle();
  EXPECT_TRUE(served("vorla-app://localhost/frame.html", 1)) << timeline("resource").dump(1);

  control({{"op", "configure"}, {"unavailable", {"ICoreWebView2_22"}}});
  ASSERT_NE(open("older", "vorla-app://localhost/index.html"), nullptr);
  run_until_idle();
  EXPECT_TRUE(served("vorla-app://localhost/index.html", 2)) << timeline("resource").dump(1);
  control({{"op", "configure"}, {"unavailable", Json::array()}});
}

// The local origin's pages reach their own files, a POST too (it carries an Origin header, which
// the scheme's AllowedOrigins must admit), each answered with CORS for themselves; a page of
// another origin is refused by the engine before the layer hears of it.
TEST_F(WebView2ContentTest, TheLocalOriginAnswersItsOwnRequestsOnly) {
  ASSERT_NE(open("main", "vorla-app://localhost/index.html"), nullptr);
  run_until_idle();
  control({{"op", "resource"}, {"view", 1}, {"url", "vorla-app://localhost/data.json"}});
  control({{"op", "resource"}, {"view", 1}, {"url", "vorla-app://localhost/form"}, {"method", "POST"}});
  control(
      {{"op", "resource"}, {"view", 1}, {"url", "vorla-app://localhost/stolen"}, {"origin", "https://elsewhere.test"}});
  run_until_idle();
  std::map<std::string, Json> outcome;
  for (const Json& entry : timeline("resource")) outcome[entry["url"]] = entry;
  for (const char* own : {"vorla-app://localhost/data.json", "vorla-app://localhost/form"}) {
    ASSERT_TRUE(outcome[own]["response"].is_object()) << outcome[own].dump();
    EXPECT_NE(outcome[own]["response"]["headers"].get<std::string>().find(
                  "Access-Control-Allow-Origin: vorla-app://localhost"),
              std::string::npos)
        << outcome[own].dump();
  }
  EXPECT_TRUE(outcome["vorla-app://localhost/stolen"].contains("refused")) << outcome["vorla-app://localhost/stolen"];
}

// A worker's request reaches every web view of the environment that has a filter for workers, so
// one web view holds that filter: each request is answered once, also after that web view's window
// has gone.
TEST_F(WebView2ContentTest, AWorkersRequestIsAnsweredOnceByOneWebView) {
  auto serving = [](const std::string& url) {
    std::vector<int> views;
    for (const Json& entry : timeline("resource")) {
      if (entry["url"] == url && entry["response"].is_object()) views.push_back(entry["view"]);
    }
    return views;
  };
  const std::vector<std::string> labels{"main", "second"};
  ASSERT_NE(open(labels[0], "vorla-app://localhost/index.html"), nullptr);
  ASSERT_NE(open(labels[1], "vorla-app://localhost/index.html"), nullptr);
  run_until_idle();
  for (const char* source : {"service_worker", "shared_worker"}) {
    const std::string url = std::string("vorla-app://localhost/") + source + ".js";
    control({{"op", "resource"}, {"view", 2}, {"url", url}, {"source", source}});
    run_until_idle();
    EXPECT_EQ(serving(url).size(), 1u) << source << ": " << timeline("resource").dump(1);
  }
  const std::vector<int> holder = serving("vorla-app://localhost/service_worker.js");
  ASSERT_EQ(holder.size(), 1u);
  const int other = holder[0] == 1 ? 2 : 1;
  for (BackendWindow* window : backend_->windows()) {
    if (window->label() == labels[holder[0] - 1]) window->close();
  }
  run_until_idle();
  control(
      {{"op", "resource"}, {"view", other}, {"url", "vorla-app://localhost/later.js"}, {"source", "service_worker"}});
  run_until_idle();
  EXPECT_EQ(serving("vorla-app://localhost/later.js"), std::vector<int>{other}) << "handed over to the window left";
}

TEST_F(WebView2ContentTest, AHandlerThatThrowsDoesNotTakeTheEngineDown) {
  on_download_ = [](const DownloadRequest&) -> std::optional<DownloadTarget> {
    throw std::runtime_error("the downloads folder is gone");
  };
  ASSERT_NE(open("main"), nullptr);
  run_until_idle();
  control({{"op", "download"}, {"view", 1}, {"url", std::string(APP) + "/a"}});
  run_until_idle();
  // Nothing crossed into the runtime (the ledger, in TearDown, records a handler that threw), and
  // the download the program could not decide wrote nothing.
  EXPECT_EQ(timeline("download").at(0)["cancelled"], true);
}

// The loader may ask the environment's options for any interface the SDK defines; each answers,
// with the contract's defaults, and keeps what is set.
TEST(WebView2EnvironmentOptions, AnswerEveryInterfaceWithTheContractsDefaults) {
  using platform::win32::ComPtr;
  auto options = environment_options("vorla-app");
  ComPtr<ICoreWebView2EnvironmentOptions2> o2;
  ComPtr<ICoreWebView2EnvironmentOptions3> o3;
  ComPtr<ICoreWebView2EnvironmentOptions4> o4;
  ComPtr<ICoreWebView2EnvironmentOptions5> o5;
  ComPtr<ICoreWebView2EnvironmentOptions6> o6;
  ComPtr<ICoreWebView2EnvironmentOptions7> o7;
  ComPtr<ICoreWebView2EnvironmentOptions8> o8;
  ASSERT_EQ(options.query(o2), S_OK);
  ASSERT_EQ(options.query(o3), S_OK);
  ASSERT_EQ(options.query(o4), S_OK);
  ASSERT_EQ(options.query(o5), S_OK);
  ASSERT_EQ(options.query(o6), S_OK);
  ASSERT_EQ(options.query(o7), S_OK);
  ASSERT_EQ(options.query(o8), S_OK);

  auto text = [](HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*),
                 ICoreWebView2EnvironmentOptions* from) {
    LPWSTR value = nullptr;
    EXPECT_EQ((from->*get)(&value), S_OK);
    std::wstring owned = value ? value : L"(null)";
    CoTaskMemFree(value);
    return owned;
  };
  auto* o1 = options.get();
  EXPECT_EQ(text(&ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion, o1),
            VORLA_WEBVIEW2_TARGET_VERSION);
  EXPECT_EQ(text(&ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments, o1), L"");
  EXPECT_EQ(text(&ICoreWebView2EnvironmentOptions::get_Language, o1), L"");
  BOOL flag = -1;
  EXPECT_EQ((o1->get_AllowSingleSignOnUsingOSPrimaryAccount(&flag), flag), FALSE);
  EXPECT_EQ((o2->get_ExclusiveUserDataFolderAccess(&flag), flag), FALSE);
  EXPECT_EQ((o3->get_IsCustomCrashReportingEnabled(&flag), flag), FALSE);
  EXPECT_EQ((o5->get_EnableTrackingPrevention(&flag), flag), TRUE);
  EXPECT_EQ((o6->get_AreBrowserExtensionsEnabled(&flag), flag), FALSE);
  COREWEBVIEW2_CHANNEL_SEARCH_KIND search{};
  COREWEBVIEW2_RELEASE_CHANNELS channels{};
  COREWEBVIEW2_SCROLLBAR_STYLE scroll_bars{};
  EXPECT_EQ((o7->get_ChannelSearchKind(&search), search), COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE);
  EXPECT_EQ((o7->get_ReleaseChannels(&channels), int(channels)), 0xF) << "every channel";
  EXPECT_EQ((o8->get_ScrollBarStyle(&scroll_bars), scroll_bars), COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT);
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  ASSERT_EQ(o4->GetCustomSchemeRegistrations(&count, &schemes), S_OK);
  ASSERT_EQ(count, 1u);
  LPWSTR scheme = nullptr;
  EXPECT_EQ(schemes[0]->get_SchemeName(&scheme), S_OK);
  EXPECT_STREQ(scheme, L"vorla-app");
  CoTaskMemFree(scheme);

  // What is set is kept: a registration list replaced, a string, a flag, an enumeration.
  EXPECT_EQ(o4->SetCustomSchemeRegistrations(0, nullptr), S_OK);
  schemes[0]->Release();
  CoTaskMemFree(schemes);
  schemes = nullptr;
  ASSERT_EQ(o4->GetCustomSchemeRegistrations(&count, &schemes), S_OK);
  EXPECT_EQ(count, 0u);
  CoTaskMemFree(schemes);
  EXPECT_EQ(o1->put_Language(L"de-CH"), S_OK);
  EXPECT_EQ(text(&ICoreWebView2EnvironmentOptions::get_Language, o1), L"de-CH");
  EXPECT_EQ(o5->put_EnableTrackingPrevention(FALSE), S_OK);
  EXPECT_EQ((o5->get_EnableTrackingPrevention(&flag), flag), FALSE);
  EXPECT_EQ(o8->put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE_FLUENT_OVERLAY), S_OK);
  EXPECT_EQ((o8->get_ScrollBarStyle(&scroll_bars), scroll_bars), COREWEBVIEW2_SCROLLBAR_STYLE_FLUENT_OVERLAY);
}

}  // namespace
}  // namespace vorla::host::win32
