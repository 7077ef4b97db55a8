// What the files of the WebView2 layer share (internal to host/win32): the runtime with its one
// environment, a window's content state, and what each concern offers the others. Everything
// runs on the UI thread.
#pragma once

#include <webview2_mingw.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/crash_loop.h"
#include "host/webview2/page_routing.h"
#include "host/win32/web_content.h"
#include "host/win32/webview2_com.h"
#include "platform/win32/com_ptr.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::ComPtr;
using webview2::DocumentRef;
using webview2::TOP_FRAME;

// "HRESULT 0x…: <system text>".
std::string hresult_text(HRESULT result);
// The runtime's failure at `step` ("start", "create a web view"), or its absence.
std::unexpected<Error> runtime_failure(std::string_view step, HRESULT result);

struct ContentState;
struct RunningDownload;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader DLL and the one environment (profile) that every window of the process shares.
// Everything completes later, through the loop: nothing here waits.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  using EnvironmentReady = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;

  // Starts the environment unless it exists or is on its way. Fails at once when the loader is
  // missing or the runtime refuses to start; the outcome of a start comes later, through the loop.
  Result<void> start(const WebContentSpec& spec, const BackendSettings& settings);

  // `ready` runs with the environment once it exists (at once when it does), or with the failure.
  void with_environment(const WebContentSpec& spec, const BackendSettings& settings, EnvironmentReady ready);

  ICoreWebView2Environment* environment() const { return environment_.get(); }

  // The browser process has gone: the environment is dead, and every web view with it.
  void browser_process_exited() { environment_.reset(); }

  void track(const std::weak_ptr<ContentState>& content);
  std::vector<std::shared_ptr<ContentState>> contents() const;

  // Whether a web view has come up in this process (since the browser process last ended): until
  // then a failure ends the program.
  bool started = false;

  // An interface that only hardens the program is missing: named once, and the program runs.
  void lacks(const std::string& interface_name, std::string_view consequence);

 private:
  Result<void> load();

  void environment_created(HRESULT result, ICoreWebView2Environment* created);

  HMODULE loader_ = nullptr;  // kept loaded for the life of the process
  CreateEnvironment create_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  std::vector<EnvironmentReady> waiting_;
  bool starting_ = false;
  uint64_t attempt_ = 0;
  std::wstring profile_;
  std::string local_scheme_;
  std::vector<std::weak_ptr<ContentState>> contents_;
  std::set<std::string> lacking_;
};

// What the engine's callbacks and the pending replies reach; they hold it weakly, so that nothing
// arrives once the window's content is gone.
struct ContentState : std::enable_shared_from_this<ContentState> {
  std::shared_ptr<Runtime> runtime;
  HWND parent = nullptr;
  WebContentSpec spec;
  const BackendSettings* settings = nullptr;
  // Which web view of this window the callbacks belong to: a new one after the browser process
  // failed, and the old one's late callbacks are ignored.
  uint64_t incarnation = 0;
  bool closed = false;

  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  // Set up, with the page scripts in place: until then what the window asks waits here.
  bool ready = false;
  std::optional<std::string> pending_navigation;
  std::vector<std::string> pending_scripts;  // until the first document: not into the initial about:blank
  bool has_document = false;                 // the web view's first document has started
  // The latest navigate() until its document commits or it fails; a newer one replaces it
  // unreported (its caller has moved on). It knows its NavigationId once its NavigationStarting
  // has come: the first one after the request, for its address, that is not a redirect.
  struct Requested {
    std::string url;
    NavigationFailed failed;
    std::optional<uint64_t> id;
  };
  std::optional<Requested> requested;
  bool pending_focus = false;
  RECT bounds{};

  webview2::DocumentRegistry documents;
  struct Frame {
    ComPtr<ICoreWebView2Frame2> frame;
    std::map<uint64_t, std::string> navigations;  // by NavigationId: where each is going
  };
  std::map<uint64_t, Frame> frames;
  std::map<uint64_t, std::string> top_navigations;  // by NavigationId
  std::string last_url;                             // what a recreated web view shows again
  std::vector<std::shared_ptr<RunningDownload>> downloads;
  CrashLoopGuard crashes;       // the render process's exits
  bool worker_filters = false;  // this web view answers the environment's workers

  void post(std::function<void()> work) const {
    if (spec.post_to_ui) spec.post_to_ui(std::move(work));
  }
};

// The state while the engine's callbacks are its current web view's, and its window's content is
// still there; null otherwise (a callback of an old web view, or of a closed window).
struct Current {
  std::weak_ptr<ContentState> weak;
  uint64_t incarnation;
  std::shared_ptr<ContentState> operator()() const {
    auto state = weak.lock();
    return state && state->incarnation == incarnation && !state->closed ? state : nullptr;
  }
};

// ---- the window's web view (webview2_content.cpp) ----

// Creates (or, after the browser process failed, recreates) the window's web view; completes later.
void begin_web_view(const std::shared_ptr<ContentState>& state);
// Lets go of the web view (closing it ends every callback of it).
void drop_web_view(ContentState& state);
// The web view could not be created: the program ends, or only this window goes.
void web_view_failed(const std::shared_ptr<ContentState>& state, const Error& error);
// Runs `script` in the top document (the result is not wanted).
void run_script(ContentState& state, const std::string& script);

// ---- navigation and frames (webview2_navigation.cpp) ----

// Navigation, its documents and links to other programs, on the web view.
void attach_navigation(const std::shared_ptr<ContentState>& state, const Current& current);
// First-level frames, each with its documents and its page calls.
void attach_frames(ICoreWebView2_4* webview, const Current& current);
// The requested navigation ended without its document: its caller hears from the loop.
void navigation_failed(ContentState& state, std::string reason);
// The web view's address; empty when the engine does not say.
std::string current_source(ICoreWebView2* webview);

// ---- page messages (webview2_messages.cpp) ----

// The top document's page calls.
void attach_messages(ICoreWebView2* webview, const Current& current);
// One page call from `frame` (TOP_FRAME or a tracked frame's number), served from the loop.
void receive_call(const std::shared_ptr<ContentState>& state, uint64_t frame,
                  ICoreWebView2WebMessageReceivedEventArgs* args);
// Posts `json` to `document` while its frame shows it.
bool post_to_document(ContentState& state, DocumentRef document, const std::string& json);

// ---- downloads (webview2_downloads.cpp) ----

void attach_downloads(ICoreWebView2_4* webview, const Current& current);
// Ends downloads still running: cancelled, file removed, handler removed; nobody hears.
void cut_off_downloads(ContentState& state);

// ---- the local origin (webview2_local_origin.cpp) ----

// Serves the local scheme's requests (nothing without one).
void attach_local_origin(const std::shared_ptr<ContentState>& state, const Current& current);
// The web view that answered the environment's workers goes: another of the environment takes over.
void hand_over_worker_filters(const ContentState& leaving);

// ---- recovery from process failures (webview2_recovery.cpp) ----

void attach_recovery(ICoreWebView2* webview, const Current& current);

}  // namespace vorla::host::win32::webview2_layer
