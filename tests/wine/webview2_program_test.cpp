// The real vorla-desktop.exe under Wine on the scripted WebView2 runtime: a copy of the program
// beside the double in a folder of its own, driven through the double's pipe as its pages would
// drive it. Each run ends with the double's report, which must be clean.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <shlobj.h>
#include <webview2_mingw.h>

#include "tests/wine/program_on_webview2.h"

namespace {

using namespace vorla::program_on_webview2;

TEST_F(ProgramOnWebView2, StartsToAShownMainWindowOnTheDesktopUrl) {
  ProgramRun run(folder_);
  start(run);
  const Json state = run.state();
  ASSERT_EQ(state["views"].size(), 1u) << state.dump(2);
  const Json& view = state["views"][0];
  EXPECT_EQ(view["source"], MAIN_PAGE);
  EXPECT_TRUE(view["visible"].get<bool>());
  const Json& bounds = view["bounds"];
  EXPECT_GT(bounds[2].get<int>() - bounds[0].get<int>(), 0) << state.dump(2);
  EXPECT_GT(bounds[3].get<int>() - bounds[1].get<int>(), 0) << state.dump(2);
  EXPECT_FALSE(shown_windows(run.process()).empty());
  expect_clean_end(run);
}

TEST_F(ProgramOnWebView2, PageCallsAreAdmittedAndRefusedByOriginAndFrame) {
  ProgramRun run(folder_);
  start(run);
  ASSERT_FALSE(run.key().empty());
  const uint64_t frame =
      run.command({{"op", "create_frame"}, {"view", 1}, {"url", "https://elsewhere.example/"}})["frame"]
          .get<uint64_t>();
  ASSERT_TRUE(run.idle());
  run.call(1, "plugin:notification|is_permission_granted", Json::object(), 0, MAIN_PAGE);
  // Another origin's source in the top frame speaks for nobody; a frame of another origin is refused.
  run.call(2, "plugin:notification|is_permission_granted", Json::object(), 0, "https://elsewhere.example/");
  run.call(3, "plugin:notification|is_permission_granted", Json::object(), frame, "https://elsewhere.example/");
  // The answers go through the program's loop: waited for as replies, not as the runtime's idleness.
  ASSERT_TRUE(answered(run, 0, 1, true));
  ASSERT_TRUE(answered(run, frame, 3, false));
  ASSERT_TRUE(run.idle());
  auto top = replies(run, 0);
  EXPECT_FALSE(top.count(2)) << top[2].dump();
  expect_clean_end(run);
}

// window.open("/settings") in the page: the command runs from the main view's WebMessageReceived,
// and the child's web view must come without a wait inside that handler.
TEST_F(ProgramOnWebView2, WindowOpenOfAnAppPathOpensAChildWindow) {
  ProgramRun run(folder_);
  start(run);
  run.call(1, "open_child_window", Json{{"path", "/settings"}}, 0, MAIN_PAGE);
  // The child's view comes, then shows the path: waiting for the view alone would read its source
  // before its first navigation.
  const Json child = run.command({{"op", "wait"},
                                  {"navigated", {{"view", 2}, {"url", std::string(DESKTOP_URL) + "settings"}}},
                                  {"timeout_ms", 20000}});
  ASSERT_TRUE(child["ok"].get<bool>()) << child.value("error", child.dump(2)) << run.state().dump(2);
  // The child's view lives in a shown window of its own.
  const HWND child_window = run.window_of(2);
  EXPECT_NE(child_window, run.main_window());
  EXPECT_TRUE(IsWindowVisible(child_window));
  expect_clean_end(run);
}

// The window comes back where the user left it, at its size, maximised or not, across runs of the
// real program (the placement file in the roaming application data, removed first).
TEST_F(ProgramOnWebView2, PlacementComesBackAcrossRuns) {
  wchar_t* roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const std::wstring state = std::wstring(roaming) + L"\\com.vorla.desktop\\.window-state.json";
  CoTaskMemFree(roaming);
  DeleteFileW(state.c_str());

  RECT placed{};
  {
    ProgramRun run(folder_);
    start(run);
    HWND window = run.main_window();
    ASSERT_NE(window, nullptr);
    SetWindowPos(window, nullptr, 210, 140, 900, 650, SWP_NOZORDER);
    GetWindowRect(window, &placed);
    expect_clean_end(run);
  }
  {
    ProgramRun run(folder_);
    start(run);
    HWND window = run.main_window();
    ASSERT_NE(window, nullptr);
    RECT now{};
    GetWindowRect(window, &now);
    EXPECT_EQ(now.left, placed.left);
    EXPECT_EQ(now.top, placed.top);
    EXPECT_EQ(now.right, placed.right);
    EXPECT_EQ(now.bottom, placed.bottom);
    EXPECT_FALSE(IsZoomed(window));
    // The web view follows the window's client area.
    RECT client{};
    GetClientRect(window, &client);
    const Json bounds = run.state()["views"][0]["bounds"];
    EXPECT_EQ(bounds, Json::array({0, 0, client.right, client.bottom}));
    ShowWindow(window, SW_MAXIMIZE);
    expect_clean_end(run);
  }
  {
    ProgramRun run(folder_);
    start(run);
    HWND window = run.main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsZoomed(window));
    ShowWindow(window, SW_RESTORE);
    RECT now{};
    GetWindowRect(window, &now);
    EXPECT_EQ(now.left, placed.left);
    EXPECT_EQ(now.top, placed.top);
    EXPECT_EQ(now.right, placed.right);
    EXPECT_EQ(now.bottom, placed.bottom);
    expect_clean_end(run);
  }
}

// An event reaches the document that registered the listener, and nothing of it reaches the
// document that replaced it.
TEST_F(ProgramOnWebView2, EventsGoOnlyToTheRegisteringDocument) {
  ProgramRun run(folder_);
  start(run);
  const uint64_t first = run.state()["views"][0]["document"].get<uint64_t>();
  run.call(1, "plugin:event|listen", Json{{"event", "ping"}, {"target", nullptr}, {"handler", 7}}, 0, MAIN_PAGE);
  run.call(2, "plugin:event|emit", Json{{"event", "ping"}, {"payload", "one"}}, 0, MAIN_PAGE);
  ASSERT_TRUE(run.idle());
  run.command({{"op", "navigate"}, {"view", 1}, {"url", std::string(MAIN_PAGE) + "?next"}});
  ASSERT_TRUE(
      run.command({{"op", "wait"}, {"navigated", {{"view", 1}, {"url", std::string(MAIN_PAGE) + "?next"}}}})["ok"]);
  ASSERT_TRUE(run.idle());
  run.call(3, "plugin:event|emit", Json{{"event", "ping"}, {"payload", "two"}}, 0, std::string(MAIN_PAGE) + "?next");
  ASSERT_TRUE(run.idle());

  auto handled = [&](const Json& messages) {
    int count = 0;
    for (const auto& message : messages) count += message.contains("handler") ? 1 : 0;
    return count;
  };
  const Json old_document = run.command({{"op", "messages"}, {"view", 1}, {"document", first}})["messages"];
  const Json new_document = run.command({{"op", "messages"}, {"view", 1}})["messages"];
  EXPECT_EQ(handled(old_document), 1) << old_document.dump();
  EXPECT_EQ(handled(new_document), 0) << new_document.dump();
  expect_clean_end(run);
}

// A page's download: the web application's own file is written into Downloads; a file of another
// origin is cancelled before anything is written.
TEST_F(ProgramOnWebView2, DownloadsOfTheAppAreWrittenOthersCancelled) {
  ProgramRun run(folder_);
  start(run);
  const struct {
    std::string url;
    bool written;
  } cases[] = {{std::string(DESKTOP_URL) + "files/vorla-wine-report.txt", true},
               {"https://elsewhere.example/vorla-wine-other.txt", false}};
  for (const auto& c : cases) {
    const Json started = run.command({{"op", "download"}, {"view", 1}, {"url", c.url}, {"text", "the file's bytes\n"}});
    ASSERT_TRUE(started["ok"].get<bool>());
    ASSERT_TRUE(run.idle());
    Json decided, finished;
    const Json timeline = run.command({{"op", "timeline"}})["timeline"];
    for (const auto& entry : timeline) {
      if (entry["event"] == "download" && entry["url"] == c.url) decided = entry;
      if (entry["event"] == "download_state" && entry["url"] == c.url) finished = entry;
    }
    ASSERT_TRUE(decided.is_object()) << c.url;
    EXPECT_EQ(decided["cancelled"].get<bool>(), !c.written) << decided.dump();
    if (c.written) {
      EXPECT_TRUE(decided["handled"].get<bool>()) << decided.dump();
      ASSERT_TRUE(finished.is_object()) << c.url;
      EXPECT_EQ(finished["state"], int(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED));
      const std::wstring file = to_wide(decided["file"].get<std::string>());
      EXPECT_EQ(read_file(file), "the file's bytes\n");
      DeleteFileW(file.c_str());
    } else {
      EXPECT_TRUE(finished.is_null()) << finished.dump();
    }
  }
  expect_clean_end(run);
}

// The last timeline entry of `event` (null when there is none).
Json last_event(ProgramRun& run, const std::string& event) {
  const Json timeline = run.command({{"op", "timeline"}})["timeline"];
  Json found;
  for (const auto& entry : timeline) {
    if (entry["event"] == event) found = entry;
  }
  return found;
}

// A page's permission request is denied unless the access table grants it: the runtime's default
// would ask the user.
TEST_F(ProgramOnWebView2, PermissionRequestsAreDenied) {
  ProgramRun run(folder_);
  start(run);
  run.command(
      {{"op", "permission"}, {"view", 1}, {"url", MAIN_PAGE}, {"kind", int(COREWEBVIEW2_PERMISSION_KIND_CAMERA)}});
  ASSERT_TRUE(run.idle());
  EXPECT_EQ(last_event(run, "permission")["outcome"], "denied");
  expect_clean_end(run);
}

// A render process's exit reloads the page: after the engine's error page, a new document of the
// same URL.
TEST_F(ProgramOnWebView2, RenderProcessExitReloads) {
  ProgramRun run(folder_);
  start(run);
  const uint64_t before = run.state()["views"][0]["document"].get<uint64_t>();
  run.command(
      {{"op", "process_failed"}, {"view", 1}, {"kind", int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)}});
  ASSERT_TRUE(run.idle());
  const Json document = last_event(run, "document");
  EXPECT_GT(document["document"].get<uint64_t>(), before) << document.dump();
  EXPECT_FALSE(document["error_page"].get<bool>()) << document.dump();
  EXPECT_EQ(document["url"], MAIN_PAGE);
  expect_clean_end(run);
}

// Stands in for the system's handler of a URL scheme: the class registration points at a program
// that records its command line, so the opener's launch is seen and nothing real opens. The
// registration is the prefix's own (the tests that run the program hold one lock); the handler it
// had comes back at the end.
class SchemeHandler {
 public:
  SchemeHandler(const std::wstring& folder, const std::wstring& scheme)
      : key_(scheme + L"\\shell\\open\\command"), record_(folder + L"\\opened.txt") {
    DeleteFileW(record_.c_str());
    const std::wstring event_name = L"vorla-webview2-opened-" + std::to_wstring(GetCurrentProcessId());
    recorded_ = CreateEventW(nullptr, FALSE, FALSE, event_name.c_str());
    SetEnvironmentVariableW(L"VORLA_TEST_RECORD", record_.c_str());
    SetEnvironmentVariableW(L"VORLA_TEST_RECORDED", event_name.c_str());
    wchar_t previous[1024];
    DWORD size = sizeof(previous);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key_.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, previous, &size) ==
        ERROR_SUCCESS) {
      previous_ = previous;
    }
    const std::wstring stand_in = folder_of(this_folder()) + L"\\wine_installer_stand_in.exe";
    set(L"\"" + stand_in + L"\" \"%1\"");
  }
  ~SchemeHandler() {
    if (previous_) set(*previous_);
    if (recorded_) CloseHandle(recorded_);
    DeleteFileW(record_.c_str());
  }
  bool registered() const { return registered_; }

  // The handler's command line once it has run (empty when it did not within the bound).
  std::string opened() {
    if (WaitForSingleObject(recorded_, 30000) != WAIT_OBJECT_0) return {};
    return read_file(record_);
  }

 private:
  void set(const std::wstring& command) {
    registered_ = RegSetKeyValueW(HKEY_CLASSES_ROOT, key_.c_str(), nullptr, REG_SZ, command.c_str(),
                                  DWORD((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

  std::wstring key_;
  std::wstring record_;
  std::optional<std::wstring> previous_;
  HANDLE recorded_ = nullptr;
  bool registered_ = false;
};

// No page makes the runtime launch another scheme: such links go to the opener's scheme check, which
// hands a mailto: link to the system and refuses the program's own sign-in link.
TEST_F(ProgramOnWebView2, OtherSchemesGoThroughTheOpenersCheck) {
  SchemeHandler handler(folder_, L"mailto");
  ASSERT_TRUE(handler.registered());
  ProgramRun run(folder_);
  start(run);
  run.command({{"op", "external"}, {"view", 1}, {"url", "vorla://auth/callback?code=planted"}});
  run.command({{"op", "external"}, {"view", 1}, {"url", "mailto:someone@vorla.test"}});
  ASSERT_TRUE(run.idle());
  EXPECT_EQ(last_event(run, "external_scheme")["outcome"], "cancelled");
  const std::string opened = handler.opened();
  EXPECT_NE(opened.find("mailto:someone@vorla.test"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("vorla://"), std::string::npos) << opened;
  expect_clean_end(run);
}

// window.open of another origin: the page's script hands the URL to the system opener (no window
// of the program's), and what reaches the runtime's own new-window request is handled without one,
// so the page's window.open gets null.
TEST_F(ProgramOnWebView2, WindowOpenOfAnotherOriginGoesToTheOpener) {
  SchemeHandler handler(folder_, L"https");
  ASSERT_TRUE(handler.registered());
  ProgramRun run(folder_);
  start(run);
  const std::string url = "https://elsewhere.example/page?a=1";
  run.call(1, "open_external", Json{{"url", url}}, 0, MAIN_PAGE);
  const std::string opened = handler.opened();
  EXPECT_NE(opened.find("\"" + url + "\""), std::string::npos) << opened;
  ASSERT_TRUE(answered(run, 0, 1, true));

  run.command({{"op", "new_window"}, {"view", 1}, {"url", url}});
  ASSERT_TRUE(run.idle());
  EXPECT_EQ(last_event(run, "new_window")["outcome"], "handled");
  EXPECT_EQ(run.state()["views"].size(), 1u);
  expect_clean_end(run);
}

// A link click's call (a target=_blank link of another origin) reaches the system opener.
TEST_F(ProgramOnWebView2, LinkClicksOfOtherOriginsGoToTheOpener) {
  SchemeHandler handler(folder_, L"https");
  ASSERT_TRUE(handler.registered());
  ProgramRun run(folder_);
  start(run);
  const std::string url = "https://elsewhere.example/docs";
  run.call(1, "plugin:opener|open_url", Json{{"url", url}}, 0, MAIN_PAGE);
  const std::string opened = handler.opened();
  EXPECT_NE(opened.find(url), std::string::npos) << opened;
  ASSERT_TRUE(answered(run, 0, 1, true));
  EXPECT_EQ(run.state()["views"].size(), 1u);
  expect_clean_end(run);
}

// The page's Notification is the integration's: its script is in the program's document script,
// and what `new Notification(...)` posts is answered for the app's page, refused for a frame of
// another origin.
TEST_F(ProgramOnWebView2, NotificationsGoToTheIntegration) {
  ProgramRun run(folder_);
  start(run);
  const Json scripts = run.command({{"op", "scripts"}, {"view", 1}})["scripts"];
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].get<std::string>().find("'plugin:notification|notify'"), std::string::npos);
  const uint64_t frame =
      run.command({{"op", "create_frame"}, {"view", 1}, {"url", "https://elsewhere.example/"}})["frame"]
          .get<uint64_t>();
  ASSERT_TRUE(run.idle());
  const Json options{{"options", {{"title", "Build finished"}, {"body", "All green"}}}};
  run.call(1, "plugin:notification|notify", options, 0, MAIN_PAGE);
  run.call(2, "plugin:notification|notify", options, frame, "https://elsewhere.example/");
  ASSERT_TRUE(answered(run, 0, 1, true));
  ASSERT_TRUE(answered(run, frame, 2, false));
  expect_clean_end(run);
}

// A sandboxed document of the app's own URL has an opaque origin, which the access table does not
// admit: its calls are answered with a refusal.
TEST_F(ProgramOnWebView2, SandboxedDocumentsAreRefused) {
  ProgramRun run(folder_);
  start(run);
  run.call(1, "plugin:notification|is_permission_granted", Json::object(), 0, MAIN_PAGE, true);
  ASSERT_TRUE(answered(run, 0, 1, false));
  expect_clean_end(run);
}

// The local origin's root is the fallback page, answered by the program through the runtime's
// resource request.
TEST_F(ProgramOnWebView2, TheLocalOriginServesTheFallbackPage) {
  ProgramRun run(folder_);
  start(run);
  run.command({{"op", "resource"},
               {"view", 1},
               {"url", "vorla-app://localhost/"},
               {"context", int(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)}});
  ASSERT_TRUE(run.idle());
  const Json response = last_event(run, "resource")["response"];
  ASSERT_TRUE(response.is_object()) << run.command({{"op", "timeline"}}).dump(1);
  EXPECT_EQ(response["status"], 200);
  const std::string headers = response["headers"].get<std::string>();
  EXPECT_NE(headers.find("text/html"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Access-Control-Allow-Origin: vorla-app://localhost"), std::string::npos) << headers;
  EXPECT_NE(response["body"].get<std::string>().find("<html"), std::string::npos) << response["body"];
  expect_clean_end(run);
}

// A sign-in started from the page completes through the callback link that a second launch of
// the program brings: the running program's main window goes to the session address with the
// verifier the browser was given.
TEST_F(ProgramOnWebView2, ACallbackLinkThroughASecondLaunchCompletesTheSignIn) {
  SchemeHandler browser(folder_, L"http");
  ASSERT_TRUE(browser.registered());
  ProgramRun run(folder_);
  start(run);
  run.call(1, "start_desktop_auth", Json::object(), 0, MAIN_PAGE);
  const std::string opened = browser.opened();
  std::smatch match;
  static const std::regex verifier_pattern("/login\\?callbackUrl=%2Fdesktop-auth%3Fc%3D([0-9a-f]+)");
  ASSERT_TRUE(std::regex_search(opened, match, verifier_pattern)) << opened;
  const std::string verifier = match[1];
  ASSERT_TRUE(answered(run, 0, 1, true));

  // The second launch hands its link over and ends.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION second{};
  std::wstring command_line = L"\"" + folder_ + L"\\vorla-desktop.exe\" \"vorla://auth?code=c0de-42\"";
  ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(),
                             &startup, &second));
  EXPECT_EQ(WaitForSingleObject(second.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(second.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(second.hProcess);
  CloseHandle(second.hThread);

  const std::string session = std::string(DESKTOP_URL) + "api/desktop-auth/session?code=c0de-42&verifier=" + verifier;
  const Json navigated =
      run.command({{"op", "wait"}, {"navigated", {{"view", 1}, {"url", session}}}, {"timeout_ms", 20000}});
  EXPECT_TRUE(navigated["ok"].get<bool>()) << run.command({{"op", "timeline"}}).dump(1);
  expect_clean_end(run);
}

// The browser process's exit takes every web view with it: the program comes back with a new
// environment and a new web view at the page it showed.
TEST_F(ProgramOnWebView2, BrowserProcessExitRecreatesTheWebView) {
  ProgramRun run(folder_);
  start(run);
  run.command(
      {{"op", "process_failed"}, {"view", 1}, {"kind", int(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)}});
  const Json again =
      run.command({{"op", "wait"}, {"navigated", {{"view", 2}, {"url", MAIN_PAGE}}}, {"timeout_ms", 20000}});
  ASSERT_TRUE(again["ok"].get<bool>()) << run.command({{"op", "timeline"}}).dump(1);
  ASSERT_TRUE(run.idle());
  const Json views = run.state()["views"];
  ASSERT_EQ(views.size(), 2u) << views.dump(2);
  EXPECT_TRUE(views[0]["closed"].get<bool>()) << views.dump(2);
  EXPECT_TRUE(views[1]["visible"].get<bool>()) << views.dump(2);
  EXPECT_EQ(views[1]["source"], MAIN_PAGE);
  EXPECT_EQ(views[1]["parent"], views[0]["parent"]);
  expect_clean_end(run);
}

// This build is a release build: no developer tools, none of the browser's accelerator keys, no
// status bar.
TEST_F(ProgramOnWebView2, ReleaseBuildHasTheBrowsersToolsOff) {
  ProgramRun run(folder_);
  start(run);
  const Json settings = run.state()["views"][0]["settings"];
  for (const char* name : {"AreDevToolsEnabled", "AreBrowserAcceleratorKeysEnabled", "IsStatusBarEnabled"}) {
    ASSERT_TRUE(settings.contains(name)) << settings.dump(2);
    EXPECT_FALSE(settings[name].get<bool>()) << name;
  }
  expect_clean_end(run);
}

// A proxy on loopback that takes connections and never answers: the update check stays inside its
// request for as long as its time-outs allow.
class SilentProxy {
 public:
  SilentProxy() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    accepted_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET connection = accept(listener_, nullptr, nullptr);
        if (connection == INVALID_SOCKET) return;
        connections_.push_back(connection);
        SetEvent(accepted_);
      }
    });
  }
  ~SilentProxy() {
    closesocket(listener_);  // ends the accepting thread
    if (thread_.joinable()) thread_.join();
    for (SOCKET connection : connections_) closesocket(connection);
    CloseHandle(accepted_);
    WSACleanup();
  }
  std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }
  // Whether a request has reached it within the bound.
  bool reached() const { return WaitForSingleObject(accepted_, 30000) == WAIT_OBJECT_0; }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  HANDLE accepted_ = nullptr;
  int port_ = 0;
  std::vector<SOCKET> connections_;
  std::thread thread_;
};

// Closing the window ends the program at once even while the update check waits on a server that
// never answers: the end waits on no network.
TEST_F(ProgramOnWebView2, ClosingDoesNotWaitForAnUnansweredUpdateCheck) {
  SilentProxy proxy;
  ProgramRun run(folder_, proxy.url());
  start(run);
  ASSERT_TRUE(proxy.reached());
  const ULONGLONG before = GetTickCount64();
  expect_clean_end(run);
  // Far below the check's own time-out (a minute): the end does not wait for the check.
  EXPECT_LT(GetTickCount64() - before, 20000u);
}

}  // namespace
