// The loader's entry points, the control interface and its named pipe.
#define WEBVIEW2_RUNTIME_BUILDING
#include "webview2_runtime.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "objects.h"

namespace webview2_runtime {

// Lets a test drive and inspect the WebView2 double with JSON commands, sent in-process through
// webview2_runtime_control or as lines over a named pipe. Both routes lead to dispatch: an
// in-process call runs it on the caller's thread, while the pipe's thread passes commands on
// through run_on_ui_thread. Waiting differs between them: in-process it pumps messages itself, and
// from the pipe it asks "holds" again and again. The exported loader functions create the
// environment and start the pipe once there is a window.
bool run_on_ui_thread(const Json& command, Json& answer, UINT timeout_ms);

namespace {

Json state() {
  Runtime& runtime = Runtime::get();
  Json list = Json::array();
  for (WebView* view : views()) {
    Controller* controller = view->controller();
    Json frames = Json::array();
    for (const auto& [number, node] : view->frames) {
      // Frame 0 is the view's main frame, reported below as the view's own source and document.
      if (number == 0 || node.destroyed) continue;
      frames.push_back({{"frame", number}, {"parent", node.parent}, {"name", node.name}, {"url", node.url},
                        {"document", node.document}, {"reported", node.com != nullptr}});
    }
    const RECT& b = controller->bounds;
    list.push_back({{"view", view->number()},
                    {"parent", uint64_t(uintptr_t(controller->parent))},
                    {"bounds", {b.left, b.top, b.right, b.bottom}},
                    {"visible", controller->visible != FALSE},
                    {"closed", view->closed},
                    {"source", view->frames[0].url},
                    {"document", view->frames[0].document},
                    {"settings", view->settings->values()},
                    {"frames", frames}});
  }
  return {{"ok", true}, {"views", list}, {"withheld", runtime.withheld()}, {"queued", runtime.queued()}};
}

// Every key present adds a condition and all of them must hold; a command with none of these keys
// holds at once.
bool condition_holds(const Json& command) {
  if (command.contains("views")) {
    int open = 0;
    for (WebView* view : views()) open += view->closed ? 0 : 1;
    if (open < command["views"].get<int>()) return false;
  }
  if (command.contains("navigated")) {
    const Json& target = command["navigated"];
    const int number = target.value("view", 1);
    // Views are numbered from 1, so view 1 is at index 0. A view that does not exist yet means
    // "not yet", not an error, so a wait can be started before it is created.
    if (number < 1 || size_t(number) > views().size()) return false;
    const std::string url = target.value("url", "");
    if (views()[number - 1]->frames[0].url.rfind(url, 0) != 0) return false;
  }
  if (command.contains("replied")) {
    // The reply to page call `id` has reached the frame's current document.
    const Json& target = command["replied"];
    const int number = target.value("view", 1);
    if (number < 1 || size_t(number) > views().size()) return false;
    const auto& frames = views()[number - 1]->frames;
    const auto node = frames.find(target.value("frame", uint64_t(0)));
    if (node == frames.end()) return false;
    // The two defaults differ (-1 here, -2 for a message without an id), so a missing id on both
    // sides does not count as a match.
    const int id = target.value("id", -1);
    bool found = false;
    for (const auto& [document, message] : node->second.inbox) {
      found = found || (document == node->second.document && message.is_object() && message.value("id", -2) == id);
    }
    if (!found) return false;
  }
  if (command.value("idle", false) && !Runtime::get().idle()) return false;
  return true;
}

Json withheld_failure(const std::string& what) {
  Json log = Runtime::get().withheld();
  std::string text = what + ": a callback was withheld";
  for (const auto& line : log) text += "\n  " + line.get<std::string>();
  return {{"ok", false}, {"error", text}, {"withheld", log}};
}

}  // namespace

// Runs a command on the creating thread.
Json dispatch(const Json& command) {
  Runtime& runtime = Runtime::get();
  const std::string op = command.value("op", "");
  // A value of the wrong JSON type, such as "views": "two", throws when it is read; the handler
  // below turns that into an error answer.
  try {
    if (op == "configure") {
      // Merges key by key: settings the command does not name keep their earlier values.
      for (auto& [key, value] : command.items()) {
        if (key != "op") runtime.configuration[key] = value;
      }
      return {{"ok", true}};
    }
    if (op == "state") return state();
    if (op == "report") return {{"ok", true}, {"report", runtime.report()}};
    if (op == "timeline") return {{"ok", true}, {"timeline", runtime.timeline(command.value("since", int64_t(0)))}};
    if (op == "holds") {
      // Asked from the pipe, on the program's UI thread inside a sent message, which runs before
      // the thread's posted messages: idle includes the program's own posted work (what its
      // handlers left for the loop), or a test would read the state before that work has run.
      const bool posted_work = command.value("idle", false) && HIWORD(GetQueueStatus(QS_POSTMESSAGE)) != 0;
      return {{"ok", true}, {"holds", !posted_work && condition_holds(command)}, {"withheld", runtime.withheld()}};
    }
    // The commands above are answered before this check. Those below run callbacks or act on
    // pages, so once a window exists they need its thread.
    if (runtime.window() && GetCurrentThreadId() != runtime.thread()) {
      return {{"ok", false}, {"error", op + " must run on the thread that created the environment"}};
    }
    if (op == "step") {
      // In-process: the double's queued callbacks one by one until one named `until` has run (the
      // program's own posted work waits), so that a test can act between two of them.
      const std::string until = command.value("until", "");
      // The queue is read afresh each round, so callbacks queued by a delivered one count too.
      // With A, B, C queued and until set to B, A and B run and C stays.
      while (runtime.queued() > 0) {
        // The name is read first because delivery takes the callback off the queue.
        const std::string next = runtime.next_queued();
        runtime.deliver_next();
        if (!runtime.withheld().empty()) return withheld_failure(op);
        if (next == until) return {{"ok", true}};
      }
      return {{"ok", false}, {"error", "step: nothing queued named " + until}};
    }
    if (op == "run_until_idle" || op == "wait") {
      // In-process: the caller's thread is the creating thread; pump until the condition holds.
      const DWORD limit = command.value("timeout_ms", 20000);
      const ULONGLONG start = GetTickCount64();
      Json condition = command;
      if (op == "run_until_idle") condition["idle"] = true;
      Runtime::OwnLoop own_loop;
      while (!condition_holds(condition)) {
        if (!runtime.withheld().empty()) return withheld_failure(op);
        if (GetTickCount64() - start > limit) return {{"ok", false}, {"error", op + ": timed out"}};
        MSG message;
        // The 100 ms limit makes the loop check the condition, withheld callbacks and the timeout
        // even if no message arrives.
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
          while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
              // PeekMessageW has removed the quit message, so it is posted again for the program's
              // own loop to find.
              PostQuitMessage(int(message.wParam));
              return {{"ok", false}, {"error", op + ": the loop was asked to end"}};
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
          }
        }
      }
      // The last batch of messages may have met the condition and also withheld a callback; that
      // still counts as a failure.
      if (!runtime.withheld().empty()) return withheld_failure(op);
      return {{"ok", true}};
    }
    return page_command(command);
  } catch (const std::exception& error) {
    return {{"ok", false}, {"error", std::string("bad command: ") + error.what()}};
  }
}

namespace {

// A wait from the pipe: the UI thread is asked whether the condition holds after each delivery.
Json wait_from_pipe(const Json& command) {
  const DWORD limit = command.value("timeout_ms", 20000);
  const ULONGLONG start = GetTickCount64();
  Json ask = command;
  ask["op"] = "holds";
  if (command.value("op", "") == "run_until_idle") ask["idle"] = true;
  for (;;) {
    Json answer;
    // The 5000 ms limit applies to one question and is separate from the command's timeout_ms. It
    // separates a blocked UI thread from a condition that is merely not met yet.
    if (!run_on_ui_thread(ask, answer, 5000)) {
      return {{"ok", false},
              {"error", "the program's UI thread does not answer: it waits outside any message loop"}};
    }
    // Checked before "holds", so a withheld callback fails the wait even if the condition is met.
    if (!answer["withheld"].empty()) return withheld_failure(command.value("op", ""));
    if (answer.value("holds", false)) return {{"ok", true}};
    const ULONGLONG spent = GetTickCount64() - start;
    if (spent > limit) return {{"ok", false}, {"error", "timed out waiting for " + command.dump()}};
    // Wakes on progress, or after 250 ms at most, and does not sleep past the limit: with 1000 ms
    // allowed and 900 spent it waits at most 100. The check above keeps the subtraction from
    // wrapping below zero.
    WaitForSingleObject(Runtime::get().progress(), DWORD(std::min<ULONGLONG>(limit - spent, 250)));
  }
}

std::string serve_line(const std::string& line) {
  Json command = Json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object()) {
    return Json{{"ok", false}, {"error", "not a JSON object"}}.dump();
  }
  const std::string op = command.value("op", "");
  // Waits stay on this thread. Sent on to dispatch, they would pump messages inside the UI
  // thread's handling of the command.
  if (op == "wait" || op == "run_until_idle") return wait_from_pipe(command).dump();
  Json answer;
  if (!run_on_ui_thread(command, answer, 10000)) {
    answer = {{"ok", false}, {"error", "the program's UI thread does not answer: it waits outside any message loop"}};
  }
  return answer.dump();
}

// Serves one client at a time: after a client leaves, its pipe instance is closed and a new one is
// made for the next. The loop ends only if no pipe can be created.
void serve_pipe(std::wstring name) {
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    // A client may connect between the creation of the pipe and this call; ERROR_PIPE_CONNECTED
    // reports that and counts as success.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    std::string buffer;
    char chunk[4096];
    DWORD got = 0;
    // The pipe carries bytes, not messages, so a read may hold part of a command or several. The
    // buffer keeps an unfinished line for the next read.
    while (ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
      buffer.append(chunk, got);
      if (buffer.size() > (16u << 20)) break;  // bounded: a command is small
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        const std::string reply = serve_line(buffer.substr(0, end)) + "\n";
        buffer.erase(0, end + 1);
        DWORD written = 0;
        WriteFile(pipe, reply.data(), DWORD(reply.size()), &written, nullptr);
      }
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
  }
}

void start_pipe_once() {
  static bool started = false;
  if (started) return;
  // Set before the variable is read, so only the first call decides whether there is a pipe.
  started = true;
  const char* name = std::getenv("VORLA_WEBVIEW2_PIPE");
  if (!name || !*name) return;
  std::thread(serve_pipe, L"\\\\.\\pipe\\" + wide(name)).detach();
}

}  // namespace
}  // namespace webview2_runtime

using namespace webview2_runtime;

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const HRESULT result = create_environment(browser_folder, user_data_folder, options, handler);
  // A creation that leaves no window does not use up the single start, so a later successful one
  // can still open the pipe.
  if (Runtime::get().window()) start_pipe_once();
  return result;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  return Runtime::get().out_string(version, "130.0.2849.80", "GetAvailableCoreWebView2BrowserVersionString");
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  if (!a || !b || !result) return E_INVALIDARG;
  *result = wcscmp(a, b) < 0 ? -1 : wcscmp(a, b) > 0 ? 1 : 0;
  return S_OK;
}

char* webview2_runtime_control(const char* command_json) {
  // Parsing without exceptions turns bad text into a discarded value, which is_object() rejects
  // below, so a parse error does not cross the C interface.
  Json command = Json::parse(command_json ? command_json : "", nullptr, false);
  Json answer = command.is_object() ? dispatch(command) : Json{{"ok", false}, {"error", "not a JSON object"}};
  const std::string text = answer.dump();
  // The caller owns the copy and must return it through webview2_runtime_free, so that it is freed
  // by the C runtime that allocated it. The result is null if memory runs out.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void webview2_runtime_free(char* answer) { std::free(answer); }

}  // extern "C"
