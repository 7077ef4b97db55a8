// Runs of the real vorla-desktop.exe under Wine on the scripted WebView2 runtime: a copy of the
// program beside the double in a folder of its own, driven through the double's pipe as its pages
// would drive it. Each run ends with the double's report, which must be clean.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "platform/win32/system_text.h"
#include "tests/webview2_runtime/control_pipe.h"

namespace vorla::program_on_webview2 {

using Json = nlohmann::json;
using vorla::platform::win32::from_wide;
using vorla::platform::win32::to_wide;
using vorla::webview2_runtime::ControlPipe;
using vorla::webview2_runtime::shown_windows;

// The web application's local development origin, which the access table admits. No server
// answers: the double loads nothing, and the program's own requests (the update check) reach only
// a closed loopback proxy.
constexpr char DESKTOP_URL[] = "http://localhost:3000/";
constexpr char MAIN_PAGE[] = "http://localhost:3000/desktop";

inline std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

inline std::wstring this_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return folder_of(std::wstring(path, length));
}

inline std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One run of the program.
class ProgramRun {
 public:
  // `proxy`: where the program's HTTPS requests go (the update check); by default a closed port.
  explicit ProgramRun(const std::wstring& folder, const std::wstring& proxy = L"http://127.0.0.1:9") : folder_(folder) {
    static int runs = 0;
    const std::wstring name =
        L"vorla-webview2-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs);
    pipe_name_ = name;
    report_ = folder_ + L"\\report-" + std::to_wstring(runs) + L".json";
    DeleteFileW(report_.c_str());
    SetEnvironmentVariableW(L"VORLA_WEBVIEW2_PIPE", name.c_str());
    SetEnvironmentVariableW(L"VORLA_WEBVIEW2_REPORT", report_.c_str());
    SetEnvironmentVariableW(L"VORLA_DESKTOP_URL", to_wide(DESKTOP_URL).c_str());
    for (const wchar_t* name : {L"HTTPS_PROXY", L"HTTP_PROXY", L"ALL_PROXY"}) {
      SetEnvironmentVariableW(name, proxy.c_str());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring command_line = L"\"" + folder_ + L"\\vorla-desktop.exe\"";
    started_ = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(),
                              &startup, &info_) != 0;
  }
  ~ProgramRun() {
    pipe_.close();
    if (started_) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }
  bool started() const { return started_; }
  DWORD process() const { return info_.dwProcessId; }

  // One command over the double's pipe; the pipe exists once the program asked for its runtime.
  Json command(const Json& request) {
    if (!pipe_.connected() && !pipe_.connect(pipe_name_, 30000, info_.hProcess)) {
      return {{"ok", false}, {"error", "no pipe"}};
    }
    auto reply = pipe_.request(request.dump());
    Json answer = reply ? Json::parse(*reply, nullptr, false) : Json();
    if (answer.is_object()) return answer;
    // The double ends a program that runs a message loop inside a callback: its report says why.
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(info_.hProcess, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(info_.hProcess, &code);
    return {{"ok", false},
            {"error", reply ? "unreadable reply: " + *reply : std::string("write")},
            {"exit_status", code},
            {"report", code == STILL_ACTIVE ? Json() : report_at_exit()}};
  }

  // Asks the main window to close, as its close box would, and waits for the program's end.
  DWORD close_and_wait() {
    for (HWND window : shown_windows(info_.dwProcessId)) PostMessageW(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

  // The double's views: their windows, bounds, documents and settings (see "state").
  Json state() { return command({{"op", "state"}}); }

  // Delivers every callback the double has queued; on failure, its reply says what was withheld.
  ::testing::AssertionResult idle() {
    const Json reply = command({{"op", "run_until_idle"}});
    if (reply.value("ok", false)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << reply.dump(2);
  }

  // The window web view `view` (1-based) lives in; null while there is no such view.
  HWND window_of(size_t view) {
    const Json views = state()["views"];
    if (views.size() < view) return nullptr;
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(views[view - 1]["parent"].get<uint64_t>()));
  }
  HWND main_window() { return window_of(1); }

  Json report_at_exit() const {
    Json report = Json::parse(read_file(report_), nullptr, false);
    return report.is_discarded() ? Json{{"clean", false}, {"errors", {"no report written"}}} : report;
  }

  // The invocation key, read out of the scripts the program added, as the bridge has it.
  std::string key() {
    const Json scripts = command({{"op", "scripts"}, {"view", 1}})["scripts"];
    static const std::regex pattern("const KEY = '([^']+)'");
    for (const auto& script : scripts) {
      std::smatch match;
      const std::string text = script.get<std::string>();
      if (std::regex_search(text, match, pattern)) return match[1];
    }
    return {};
  }

  // A page call as the bridge posts it.
  // `opaque`: the transport found the document's origin opaque (a sandboxed document).
  Json call(int id, const std::string& cmd, const Json& args, uint64_t frame, const std::string& source,
            bool opaque = false) {
    const Json body{{"cmd", cmd}, {"args", args}};
    return command({{"op", "post"},
                    {"view", 1},
                    {"frame", frame},
                    {"source", source},
                    {"json", Json{{"id", id}, {"key", key()}, {"body", body.dump()}, {"opaqueOrigin", opaque}}}});
  }

 private:
  std::wstring folder_;
  std::wstring pipe_name_;
  std::wstring report_;
  ControlPipe pipe_;
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

class ProgramOnWebView2 : public ::testing::Test {
 protected:
  // The program and the double in a folder of their own.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"vorla-webview2-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    const std::wstring build = folder_of(folder_of(this_folder()));
    ASSERT_TRUE(CopyFileW((build + L"\\vorla-desktop.exe").c_str(), (folder_ + L"\\vorla-desktop.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((this_folder() + L"\\WebView2Loader.dll").c_str(),
                          (folder_ + L"\\WebView2Loader.dll").c_str(), FALSE));
  }

  void TearDown() override {
    for (const wchar_t* name : {L"vorla-desktop.exe", L"WebView2Loader.dll"})
      DeleteFileW((folder_ + L"\\" + name).c_str());
  }

  // Starts the program and waits until its main view shows the desktop URL.
  void start(ProgramRun& run) {
    ASSERT_TRUE(run.started());
    const Json shown = run.command({{"op", "wait"}, {"views", 1}, {"navigated", {{"view", 1}, {"url", DESKTOP_URL}}}});
    ASSERT_TRUE(shown["ok"].get<bool>()) << shown.dump(2);
    ASSERT_TRUE(run.idle());
  }

  static void expect_clean_end(ProgramRun& run) {
    EXPECT_EQ(run.close_and_wait(), 0u);
    const Json report = run.report_at_exit();
    EXPECT_TRUE(report.value("clean", false)) << report.dump(2);
  }

  // The replies the page received in document `document` of `frame` (id -> reply).
  static std::map<int, Json> replies(ProgramRun& run, uint64_t frame) {
    std::map<int, Json> found;
    const Json messages = run.command({{"op", "messages"}, {"view", 1}, {"frame", frame}})["messages"];
    for (const auto& message : messages) {
      if (message.contains("id")) found[message["id"].get<int>()] = message;
    }
    return found;
  }

  // The reply to page call `id` in `frame`, once it has come (null when it does not within the bound):
  // for calls answered off the UI thread, which idleness of the runtime does not cover.
  static Json reply_to(ProgramRun& run, uint64_t frame, int id) {
    const Json came =
        run.command({{"op", "wait"}, {"replied", {{"view", 1}, {"frame", frame}, {"id", id}}}, {"timeout_ms", 20000}});
    if (!came.value("ok", false)) return nullptr;
    return replies(run, frame)[id];
  }
  // Whether call `id` from `frame` was answered, and admitted (`ok`) or refused.
  static ::testing::AssertionResult answered(ProgramRun& run, uint64_t frame, int id, bool ok) {
    const Json answer = reply_to(run, frame, id);
    if (!answer.is_object()) {
      return ::testing::AssertionFailure() << "no answer to call " << id << ": "
                                           << run.command({{"op", "timeline"}}).dump(1);
    }
    if (answer.value("ok", !ok) != ok) return ::testing::AssertionFailure() << answer.dump();
    return ::testing::AssertionSuccess();
  }

  std::wstring folder_;
};

}  // namespace vorla::program_on_webview2
