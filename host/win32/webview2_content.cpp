// WebContent over the system web view, WebView2. The loader DLL travels beside the executable and
// is loaded at run time (MinGW cannot link its static library); everything runs on the UI thread.
#include <shlwapi.h>
#include <webview2_mingw.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "host/crash_loop.h"
#include "host/webview2/page_routing.h"
#include "host/win32/web_content.h"
#include "host/win32/webview2_com.h"
#include "host/win32/webview2_options.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"
#include "webview2_ipc_js.h"

namespace vorla::host::win32 {
namespace {

using platform::win32::ComPtr;
using platform::win32::CoTaskMemPtr;
using platform::win32::error_text;
using platform::win32::from_wide;
using platform::win32::to_wide;
using webview2::DocumentRef;
using webview2::TOP_FRAME;

constexpr wchar_t LOADER_DLL[] = L"WebView2Loader.dll";

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
  std::string text = "HRESULT ";
  text += code;
  if (std::string system = error_text(static_cast<DWORD>(result)); !system.empty()) text += ": " + system;
  return text;
}

std::unexpected<Error> runtime_failure(std::string_view step, HRESULT result) {
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return fail("the Microsoft Edge WebView2 runtime is not installed (" + hresult_text(result) + ")", result);
  }
  return fail("the Microsoft Edge WebView2 runtime failed to " + std::string(step) + " (" + hresult_text(result) + ")",
              result);
}

std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/"));
}

// An interface of a newer runtime that the program cannot do without.
template <class T, class From>
Result<ComPtr<T>> required(const ComPtr<From>& object, std::string_view name) {
  ComPtr<T> newer;
  if (FAILED(object.query(newer)) || !newer) {
    return fail("the Microsoft Edge WebView2 runtime is too old: it lacks " + std::string(name) +
                    "; updating the runtime fixes this",
                E_NOINTERFACE);
  }
  return newer;
}

struct ContentState;

// The loader DLL and the one environment (profile) that every window of the process shares.
// Everything completes later, through the loop: nothing here waits.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  using EnvironmentReady = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;

  // Starts the environment unless it exists or is on its way. Fails at once when the loader is
  // missing or the runtime refuses to start; the outcome of a start comes later, through the loop.
  Result<void> start(const WebContentSpec& spec, const BackendSettings& settings) {
    if (environment_ || starting_) return {};
    if (auto loaded = load(); !loaded) return loaded;
    // The web view's objects live in this thread's single-threaded apartment.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) {
      return fail("cannot start COM for the web view (" + hresult_text(apartment) + ")", apartment);
    }
    profile_ = to_wide(spec.profile_folder);
    local_scheme_ = settings.local_scheme;
    auto options = environment_options(local_scheme_);
    const uint64_t attempt = ++attempt_;
    std::weak_ptr<Runtime> weak = shared_from_this();
    auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [weak, attempt](HRESULT result, ICoreWebView2Environment* created) {
          auto runtime = weak.lock();
          if (!runtime || runtime->attempt_ != attempt) return S_OK;
          runtime->environment_created(result, created);
          return S_OK;
        });
    const HRESULT started =
        create_(nullptr, profile_.empty() ? nullptr : profile_.c_str(), options.get(), completed.get());
    if (FAILED(started)) {
      ++attempt_;  // a completion that comes anyway is not this attempt's
      return runtime_failure("start", started);
    }
    starting_ = true;
    return {};
  }

  // `ready` runs with the environment once it exists (at once when it does), or with the failure.
  void with_environment(const WebContentSpec& spec, const BackendSettings& settings, EnvironmentReady ready) {
    if (environment_) return ready(environment_);
    if (auto started = start(spec, settings); !started) return ready(std::unexpected(started.error()));
    waiting_.push_back(std::move(ready));
  }

  ICoreWebView2Environment* environment() const { return environment_.get(); }

  // The browser process has gone: the environment is dead, and every web view with it.
  void browser_process_exited() { environment_.reset(); }

  void track(const std::weak_ptr<ContentState>& content) {
    std::erase_if(contents_, [](const auto& weak) { return weak.expired(); });
    contents_.push_back(content);
  }
  std::vector<std::shared_ptr<ContentState>> contents() const {
    std::vector<std::shared_ptr<ContentState>> live;
    for (const auto& weak : contents_) {
      if (auto content = weak.lock()) live.push_back(std::move(content));
    }
    return live;
  }

  // Whether a web view has come up in this process (since the browser process last ended): until
  // then a failure ends the program.
  bool started = false;

  // An interface that only hardens the program is missing: named once, and the program runs.
  void lacks(const std::string& interface_name, std::string_view consequence) {
    if (!lacking_.insert(interface_name).second) return;
    std::fprintf(stderr, "host: the Microsoft Edge WebView2 runtime lacks %s (%.*s); updating the runtime fixes this\n",
                 interface_name.c_str(), int(consequence.size()), consequence.data());
  }

 private:
  Result<void> load() {
    if (create_) return {};
    const std::wstring path = executable_folder() + L"\\" + LOADER_DLL;
    // The full path: the loader is never looked up along the DLL search path.
    loader_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader_) {
      const DWORD code = GetLastError();
      return fail("cannot load the WebView2 loader " + from_wide(path) + ": " + error_text(code) + " (" +
                      std::to_string(code) + ")",
                  code);
    }
    create_ = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create_) {
      return fail("the WebView2 loader " + from_wide(path) + " has no CreateCoreWebView2EnvironmentWithOptions");
    }
    return {};
  }

  void environment_created(HRESULT result, ICoreWebView2Environment* created) {
    starting_ = false;
    auto waiting = std::exchange(waiting_, {});
    if (FAILED(result) || !created) {
      auto failure = runtime_failure("start", FAILED(result) ? result : E_POINTER);
      for (auto& ready : waiting) ready(failure);
      return;
    }
    environment_ = ComPtr<ICoreWebView2Environment>::retain(created);
    for (auto& ready : waiting) ready(environment_);
  }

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

// A download the engine writes into the file the core chose; settled once.
struct RunningDownload {
  ComPtr<ICoreWebView2DownloadOperation> operation;
  EventRegistrationToken token{};
  DownloadTarget target;
  int restarts = 0;  // interruptions of the kinds the runtime may restart by itself
};

// How many such interruptions a download gets over: the runtime may restart it by itself, and the
// layer does where it has not; past this it has failed.
constexpr int MAX_DOWNLOAD_RESTARTS = 3;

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

void begin_web_view(const std::shared_ptr<ContentState>& state);

// The requested navigation ended without its document: its caller hears from the loop, unless
// the window goes first.
void navigation_failed(ContentState& state, std::string reason) {
  if (!state.requested) return;
  auto failed = std::move(state.requested->failed);
  state.requested.reset();
  if (!failed) return;
  std::weak_ptr<const ContentState> weak = state.shared_from_this();
  state.post([weak, failed = std::move(failed), reason = std::move(reason)] {
    if (auto state = weak.lock(); state && !state->closed) failed(Error{reason});
  });
}

// Ends downloads still running: cancelled, file removed, handler removed; nobody hears.
void cut_off_downloads(ContentState& state) {
  for (auto& download : std::exchange(state.downloads, {})) {
    download->operation->remove_StateChanged(download->token);
    download->operation->Cancel();
    download->target.finished = nullptr;
    std::error_code ignored;
    std::filesystem::remove(download->target.file, ignored);
  }
}

const auto WORKER_SOURCES = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER |
                            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;

// Filters the local origin's requests of the given sources; false without ICoreWebView2_22.
bool add_local_filter(ContentState& state, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
  ComPtr<ICoreWebView2_22> with_sources;
  if (FAILED(state.webview.query(with_sources)) || !with_sources) return false;
  const std::wstring filter = to_wide(state.settings->local_scheme + "://*");
  return SUCCEEDED(with_sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
      filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, sources));
}

// A worker's request is raised on every web view of its environment that filters workers, so one
// web view of the environment does; when it goes, another of the same environment takes over.
bool workers_answered(const ContentState& state) {
  for (const auto& content : state.runtime->contents()) {
    if (content->worker_filters && content->environment.get() == state.environment.get()) return true;
  }
  return false;
}

void hand_over_worker_filters(const ContentState& leaving) {
  // After the browser process has gone, the next environment's first web view takes them.
  if (leaving.environment.get() != leaving.runtime->environment()) return;
  for (const auto& content : leaving.runtime->contents()) {
    if (content.get() == &leaving || content->closed || !content->webview ||
        content->environment.get() != leaving.environment.get()) {
      continue;
    }
    content->worker_filters = add_local_filter(*content, WORKER_SOURCES);
    if (content->worker_filters) return;
  }
}

// Lets go of the web view (closing it ends every callback of it).
void drop_web_view(ContentState& state) {
  cut_off_downloads(state);
  if (std::exchange(state.worker_filters, false)) hand_over_worker_filters(state);
  state.ready = false;
  state.frames.clear();
  state.top_navigations.clear();
  state.documents = webview2::DocumentRegistry();
  state.has_document = false;
  state.webview.reset();
  if (auto controller = std::exchange(state.controller, {})) controller->Close();
  state.environment.reset();
}

// The web view could not be created. At start-up, or once the browser process has ended, nothing
// else can show the program: the core ends it with the error. Otherwise only this window goes.
void web_view_failed(const std::shared_ptr<ContentState>& state, const Error& error) {
  if (state->closed) return;
  if (!state->runtime->started) {
    if (state->settings->on_fatal_error) state->settings->on_fatal_error(error);
    return;
  }
  std::fprintf(stderr, "host: the window `%s` cannot show its page: %s\n", state->spec.window_label.c_str(),
               error.message.c_str());
  std::weak_ptr<ContentState> weak = state;
  state->post([weak] {
    if (auto state = weak.lock(); state && !state->closed) DestroyWindow(state->parent);
  });
}

// Posts `json` to `document` while its frame shows it. The engine drops a post whose document has
// gone by the time it would arrive, so nothing reaches the next document.
bool post_to_document(ContentState& state, DocumentRef document, const std::string& json) {
  if (!state.ready || !state.documents.is_current(document)) return false;
  const std::wstring message = to_wide(json);
  if (document.frame == TOP_FRAME) return SUCCEEDED(state.webview->PostWebMessageAsJson(message.c_str()));
  auto frame = state.frames.find(document.frame);
  return frame != state.frames.end() && SUCCEEDED(frame->second.frame->PostWebMessageAsJson(message.c_str()));
}

// Replies come on the UI thread (the host's Call carries answers from other threads there).
void deliver_reply(const std::weak_ptr<ContentState>& weak, uint64_t incarnation, DocumentRef document, uint64_t id,
                   bool ok, const std::string& json) {
  auto state = weak.lock();
  if (state && state->incarnation == incarnation) {
    post_to_document(*state, document, webview2::reply_message(id, ok, json));
  }
}

// Answers a call at most once. A call the host drops without an answer (a wrong key) never
// settles, as on Linux: the page cannot tell a wrong key from a slow command.
class Answer {
 public:
  Answer(std::weak_ptr<ContentState> state, uint64_t incarnation, DocumentRef document, uint64_t id)
      : state_(std::move(state)), incarnation_(incarnation), document_(document), id_(id) {}
  void operator()(bool ok, const std::string& json) {
    if (!answered_.exchange(true)) deliver_reply(state_, incarnation_, document_, id_, ok, json);
  }

 private:
  std::weak_ptr<ContentState> state_;
  uint64_t incarnation_;
  DocumentRef document_;
  uint64_t id_;
  std::atomic<bool> answered_{false};
};

// One page call as the engine reported it: `source` is the sending document's URL. Read now (the
// arguments live only during the callback), served from the loop once the callback has returned.
void receive_call(const std::shared_ptr<ContentState>& state, uint64_t frame,
                  ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  LPWSTR json = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  const std::string source_url = take_string(source);
  if (FAILED(args->get_WebMessageAsJson(&json))) return;
  auto post = webview2::parse_page_post(take_string(json));
  if (!post) return;
  // A document that has been replaced speaks for nobody (and can hear no answer). One whose URL
  // the engine never told cannot be judged: it is refused, so that its call does not hang.
  auto document = state->documents.attribute(frame, source_url);
  if (!document) {
    if (auto unknown = state->documents.unknown_document(frame)) {
      post_to_document(*state, *unknown, webview2::reply_message(post->id, false, "\"the call was refused\""));
    }
    return;
  }
  // WebView2 reports the document's URL only: its origin stands for the security origin, unless the
  // transport found the document's origin opaque.
  const std::string origin = post->opaque_origin ? "null" : source_url;
  PageMessage message{CallerDocument{state->spec.window_label, state->spec.window_label, source_url, origin,
                                     frame == TOP_FRAME, document->generation},
                      std::move(post->key), std::move(post->body)};
  auto answer = std::make_shared<Answer>(state, state->incarnation, *document, post->id);
  std::weak_ptr<ContentState> weak = state;
  state->post([weak, message = std::move(message), answer]() mutable {
    auto state = weak.lock();
    if (!state || state->closed || !state->settings->on_page_call) return;
    state->settings->on_page_call(std::move(message), [answer](bool ok, std::string json) { (*answer)(ok, json); });
  });
}

// A navigation's id and where it goes; NavigationStarting comes again for each redirect.
void remember_navigation(std::map<uint64_t, std::string>& navigations, ICoreWebView2NavigationStartingEventArgs* args) {
  UINT64 id = 0;
  LPWSTR uri = nullptr;
  if (FAILED(args->get_NavigationId(&id)) || FAILED(args->get_Uri(&uri))) return;
  navigations[id] = take_string(uri);
}

// The URL of the navigation whose document is now loading; `fallback` when the engine did not say.
std::string committed_url(std::map<uint64_t, std::string>& navigations, ICoreWebView2ContentLoadingEventArgs* args,
                          std::string fallback) {
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id))) return fallback;
  auto found = navigations.find(id);
  if (found == navigations.end()) return fallback;
  std::string url = std::move(found->second);
  navigations.erase(found);
  return url;
}

template <class Method>
void forget_navigation(std::map<uint64_t, std::string>& navigations, Method* args) {
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id))) navigations.erase(id);
}

void track_frame(const std::shared_ptr<ContentState>& state, ICoreWebView2Frame* created) {
  ComPtr<ICoreWebView2Frame2> frame;
  if (!created || FAILED(created->QueryInterface(__uuidof(ICoreWebView2Frame2), frame.put_void()))) return;
  const uint64_t id = state->documents.frame_created();
  state->frames[id] = {frame, {}};
  std::weak_ptr<ContentState> weak = state;
  const uint64_t incarnation = state->incarnation;
  auto frame_of = [weak, incarnation, id]() -> std::pair<std::shared_ptr<ContentState>, ContentState::Frame*> {
    auto state = weak.lock();
    if (!state || state->incarnation != incarnation) return {};
    auto found = state->frames.find(id);
    if (found == state->frames.end()) return {};
    return {state, &found->second};
  };
  EventRegistrationToken token;
  frame->add_NavigationStarting(
      handler<ICoreWebView2FrameNavigationStartingEventHandler>([frame_of](
                                                                    ICoreWebView2Frame*,
                                                                    ICoreWebView2NavigationStartingEventArgs* args) {
        if (auto [state, found] = frame_of(); found) remember_navigation(found->navigations, args);
        return S_OK;
      }).get(),
      &token);
  frame->add_ContentLoading(
      handler<ICoreWebView2FrameContentLoadingEventHandler>([frame_of, id](ICoreWebView2Frame*,
                                                                           ICoreWebView2ContentLoadingEventArgs* args) {
        if (auto [state, found] = frame_of(); found) {
          state->documents.document_started(id, committed_url(found->navigations, args, ""));
        }
        return S_OK;
      }).get(),
      &token);
  frame->add_NavigationCompleted(
      handler<ICoreWebView2FrameNavigationCompletedEventHandler>([frame_of](
                                                                     ICoreWebView2Frame*,
                                                                     ICoreWebView2NavigationCompletedEventArgs* args) {
        if (auto [state, found] = frame_of(); found) forget_navigation(found->navigations, args);
        return S_OK;
      }).get(),
      &token);
  frame->add_WebMessageReceived(
      handler<ICoreWebView2FrameWebMessageReceivedEventHandler>([frame_of, id](
                                                                    ICoreWebView2Frame*,
                                                                    ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto [state, found] = frame_of(); found) receive_call(state, id, args);
        return S_OK;
      }).get(),
      &token);
  frame->add_Destroyed(handler<ICoreWebView2FrameDestroyedEventHandler>([frame_of, id](ICoreWebView2Frame*, IUnknown*) {
                         if (auto [state, found] = frame_of(); found) {
                           state->documents.frame_destroyed(id);
                           state->frames.erase(id);
                         }
                         return S_OK;
                       }).get(),
                       &token);
}

std::string current_source(ICoreWebView2* webview) {
  LPWSTR source = nullptr;
  if (FAILED(webview->get_Source(&source))) return {};
  return take_string(source);
}

// Interruptions the engine resumes by itself (the contract's list): not the end of the download.
bool resumes_by_itself(ICoreWebView2DownloadOperation* operation, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  BOOL can_resume = FALSE;
  if (FAILED(operation->get_CanResume(&can_resume)) || !can_resume) return false;
  return reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
}

// The download is over: completed, or interrupted for good (its file removed, and cancelled, so
// that the runtime writes nothing more). Its handler goes with it.
void settle_download(ContentState& state, const std::shared_ptr<RunningDownload>& download,
                     COREWEBVIEW2_DOWNLOAD_STATE now, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  download->operation->remove_StateChanged(download->token);
  std::erase(state.downloads, download);
  auto finished = std::exchange(download->target.finished, nullptr);
  if (now == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    if (finished) state.post([finished] { finished({}); });
    return;
  }
  download->operation->Cancel();
  std::error_code ignored;
  std::filesystem::remove(download->target.file, ignored);
  if (finished) {
    state.post([finished, reason] {
      finished(std::unexpected("the download was interrupted (reason " + std::to_string(int(reason)) + ")"));
    });
  }
}

// The core decides every download before it writes anything: a refused one is cancelled, an
// admitted one goes to the file the core created, without the engine's own download UI.
void decide_download(const std::shared_ptr<ContentState>& state, ICoreWebView2DownloadStartingEventArgs* args) {
  // Cancelled unless admitted: a decision that fails half-way writes nothing.
  args->put_Cancel(TRUE);
  ComPtr<ICoreWebView2DownloadOperation> operation;
  LPWSTR uri = nullptr;
  LPWSTR default_path = nullptr;
  if (FAILED(args->get_DownloadOperation(operation.put())) || !operation || FAILED(operation->get_Uri(&uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  const std::string url = take_string(uri);
  std::string suggested_name;
  if (SUCCEEDED(args->get_ResultFilePath(&default_path))) {
    suggested_name = from_wide(std::filesystem::path(take_string_wide(default_path)).filename().wstring());
  }
  std::optional<DownloadTarget> target;
  if (state->settings->on_download) {
    target = state->settings->on_download(
        DownloadRequest{state->spec.window_label, url, current_source(state->webview.get()), suggested_name});
  }
  if (!target) {
    args->put_Cancel(TRUE);
    return;
  }
  args->put_ResultFilePath(target->file.wstring().c_str());
  args->put_Handled(TRUE);
  args->put_Cancel(FALSE);
  auto download = std::make_shared<RunningDownload>(RunningDownload{operation, {}, std::move(*target)});
  std::weak_ptr<ContentState> weak = state;
  std::weak_ptr<RunningDownload> weak_download = download;
  operation->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler>([weak, weak_download](ICoreWebView2DownloadOperation* sender,
                                                                           IUnknown*) {
        auto state = weak.lock();
        auto download = weak_download.lock();
        if (!state || !download) return S_OK;
        COREWEBVIEW2_DOWNLOAD_STATE now = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        if (FAILED(sender->get_State(&now)) || now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
        COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        if (now == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
          sender->get_InterruptReason(&reason);
          // The runtime may restart it by itself, but need not: unless it has by the time the loop
          // comes to it, the layer does, a few times. Not settled meanwhile.
          if (resumes_by_itself(sender, reason) && download->restarts < MAX_DOWNLOAD_RESTARTS) {
            ++download->restarts;
            state->post([weak, weak_download, reason] {
              auto state = weak.lock();
              auto download = weak_download.lock();
              COREWEBVIEW2_DOWNLOAD_STATE now = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
              if (!state || !download || FAILED(download->operation->get_State(&now)) ||
                  now != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
                return;
              }
              if (FAILED(download->operation->Resume())) settle_download(*state, download, now, reason);
            });
            return S_OK;
          }
        }
        settle_download(*state, download, now, reason);
        return S_OK;
      }).get(),
      &download->token);
  state->downloads.push_back(std::move(download));
}

// Removes the default context menu's items that reach the engine's own tools and the page's file.
void trim_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  ComPtr<ICoreWebView2ContextMenuItemCollection> items;
  UINT32 count = 0;
  if (FAILED(args->get_MenuItems(items.put())) || !items || FAILED(items->get_Count(&count))) return;
  for (UINT32 index = count; index-- > 0;) {
    ComPtr<ICoreWebView2ContextMenuItem> item;
    LPWSTR name = nullptr;
    if (FAILED(items->GetValueAtIndex(index, item.put())) || !item || FAILED(item->get_Name(&name))) continue;
    const std::wstring named = take_string_wide(name);
    if (named == L"inspectElement" || named == L"saveAs" || named == L"print" || named == L"saveImageAs" ||
        named == L"saveLinkAs" || named == L"saveMediaAs") {
      items->RemoveValueAtIndex(index);
    }
  }
}

// The engine's switches for a shipped program: no developer tools, none of the browser's own keys
// (print, find, reload, history), no status bar. Debug builds keep the developer tools.
void apply_settings(ICoreWebView2Settings3* web_settings, const WebContentSpec& spec) {
  web_settings->put_IsWebMessageEnabled(TRUE);
  web_settings->put_IsStatusBarEnabled(FALSE);
  web_settings->put_IsZoomControlEnabled(FALSE);
#ifdef NDEBUG
  web_settings->put_AreDevToolsEnabled(FALSE);
  web_settings->put_AreBrowserAcceleratorKeysEnabled(FALSE);
#endif
  if (!spec.user_agent.empty()) web_settings->put_UserAgent(to_wide(spec.user_agent).c_str());
}

// A link the engine will not launch goes to the core's check, from the loop.
void hand_over_link(const ContentState& state, std::string url) {
  std::weak_ptr<const ContentState> weak = state.shared_from_this();
  state.post([weak, url = std::move(url)] {
    auto state = weak.lock();
    if (state && !state->closed && state->settings->on_external_link) {
      state->settings->on_external_link(ExternalLink{state->spec.window_label, url});
    }
  });
}

// The render process ended (the engine shows its error page): reloading brings the window back; a
// document that keeps crashing it gets the fallback page instead, and that page crashing too is
// left alone.
void recover_from_crash(ContentState& state) {
  const BackendSettings& settings = *state.settings;
  const auto recovery = state.crashes.on_crash(settings.now ? settings.now() : CrashLoopGuard::Clock::now(),
                                               state.last_url, settings.local_scheme, !settings.fallback_url.empty());
  std::fprintf(stderr, "%s\n", crash_line(state.spec.window_label, "crashed", recovery).c_str());
  if (recovery == CrashRecovery::reload) state.webview->Reload();
  if (recovery == CrashRecovery::fallback) state.webview->Navigate(to_wide(settings.fallback_url).c_str());
}

// Runs `script` in the top document (the result is not wanted).
void run_script(ContentState& state, const std::string& script) {
  state.webview->ExecuteScript(
      to_wide(script).c_str(),
      handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).get());
}

// The page scripts are in place: what the window asked for meanwhile happens now (scripts once the
// first document has started).
void web_view_ready(ContentState& state) {
  state.ready = true;
  state.runtime->started = true;
  state.controller->put_Bounds(state.bounds);
  state.controller->put_IsVisible(TRUE);
  if (std::exchange(state.pending_focus, false)) {
    state.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  if (auto url = std::exchange(state.pending_navigation, std::nullopt)) {
    if (const HRESULT started = state.webview->Navigate(to_wide(*url).c_str()); FAILED(started)) {
      navigation_failed(state, "the web view refused the address (" + hresult_text(started) + ")");
    }
  }
}

// The controller is there: everything is attached before the first navigation.
Result<void> set_up(const std::shared_ptr<ContentState>& state, ComPtr<ICoreWebView2Controller> controller) {
  state->controller = std::move(controller);
  if (FAILED(state->controller->get_CoreWebView2(state->webview.put())) || !state->webview) {
    return runtime_failure("create a web view", E_NOINTERFACE);
  }
  auto with_frames = required<ICoreWebView2_4>(state->webview, "ICoreWebView2_4");
  auto with_menus = required<ICoreWebView2_11>(state->webview, "ICoreWebView2_11");
  if (!with_frames) return std::unexpected(with_frames.error());
  if (!with_menus) return std::unexpected(with_menus.error());
  ComPtr<ICoreWebView2Settings> plain_settings;
  if (FAILED(state->webview->get_Settings(plain_settings.put())) || !plain_settings) {
    return runtime_failure("create a web view", E_NOINTERFACE);
  }
  auto web_settings = required<ICoreWebView2Settings3>(plain_settings, "ICoreWebView2Settings3");
  if (!web_settings) return std::unexpected(web_settings.error());
  apply_settings(web_settings->get(), state->spec);

  ICoreWebView2* webview = state->webview.get();
  std::weak_ptr<ContentState> weak = state;
  const uint64_t incarnation = state->incarnation;
  // The state while these callbacks are its web view's.
  auto current = [weak, incarnation]() -> std::shared_ptr<ContentState> {
    auto state = weak.lock();
    return state && state->incarnation == incarnation && !state->closed ? state : nullptr;
  };
  EventRegistrationToken token;

  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>([current](ICoreWebView2*,
                                                                     ICoreWebView2NavigationStartingEventArgs* args) {
        auto state = current();
        if (!state) return S_OK;
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri))) return S_OK;
        std::string url = take_string(uri);
        if (auto& requested = state->requested; requested && !requested->id) {
          BOOL redirected = FALSE;
          UINT64 id = 0;
          if (SUCCEEDED(args->get_IsRedirected(&redirected)) && !redirected && SUCCEEDED(args->get_NavigationId(&id)) &&
              webview2::same_address(requested->url, url)) {
            requested->id = id;
          }
        }
        // Another scheme would leave the web view for another program (the program's own sign-in
        // link among them): the core decides which such links open, never the engine.
        if (!webview2::loads_in_web_view(url, state->settings->local_scheme)) {
          args->put_Cancel(TRUE);
          hand_over_link(*state, std::move(url));
          return S_OK;
        }
        remember_navigation(state->top_navigations, args);
        return S_OK;
      }).get(),
      &token);
  // Hardening only: top-level navigations to other schemes are cancelled above either way.
  if (ComPtr<ICoreWebView2_18> with_schemes; SUCCEEDED(state->webview.query(with_schemes)) && with_schemes) {
    with_schemes->add_LaunchingExternalUriScheme(
        handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            [current](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
              args->put_Cancel(TRUE);
              LPWSTR uri = nullptr;
              if (auto state = current(); state && SUCCEEDED(args->get_Uri(&uri))) {
                hand_over_link(*state, take_string(uri));
              }
              return S_OK;
            })
            .get(),
        &token);
  } else {
    state->runtime->lacks("ICoreWebView2_18", "a frame's link to another program gets the runtime's own prompt");
  }
  webview->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler>([current](ICoreWebView2* sender,
                                                                 ICoreWebView2ContentLoadingEventArgs* args) {
        auto state = current();
        if (!state) return S_OK;
        // The requested navigation has its document (an error page is no document of its own).
        UINT64 id = 0;
        BOOL error_page = FALSE;
        if (state->requested && state->requested->id && SUCCEEDED(args->get_NavigationId(&id)) &&
            id == *state->requested->id && SUCCEEDED(args->get_IsErrorPage(&error_page)) && !error_page) {
          state->requested.reset();
        }
        std::string url = committed_url(state->top_navigations, args, current_source(sender));
        state->last_url = url;
        state->documents.document_started(TOP_FRAME, std::move(url));
        if (!std::exchange(state->has_document, true)) {
          for (const std::string& script : std::exchange(state->pending_scripts, {})) run_script(*state, script);
        }
        // Queued before anything the new document can send, so the core forgets the old
        // document's listeners before the new one registers any.
        std::weak_ptr<ContentState> weak = state;
        state->post([weak] {
          auto state = weak.lock();
          if (state && !state->closed && state->settings->on_window_event) {
            state->settings->on_window_event(WindowEvent{state->spec.window_label, WindowEventKind::document_replaced});
          }
        });
        return S_OK;
      }).get(),
      &token);
  webview->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler>([current](ICoreWebView2*,
                                                                      ICoreWebView2NavigationCompletedEventArgs* args) {
        auto state = current();
        if (!state) return S_OK;
        forget_navigation(state->top_navigations, args);
        UINT64 id = 0;
        if (!state->requested || !state->requested->id || FAILED(args->get_NavigationId(&id)) ||
            id != *state->requested->id) {
          return S_OK;
        }
        BOOL success = FALSE;
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        if (SUCCEEDED(args->get_IsSuccess(&success)) && success) {
          state->requested.reset();
        } else {
          args->get_WebErrorStatus(&status);
          navigation_failed(*state, webview2::navigation_error_text(int(status)));
        }
        return S_OK;
      }).get(),
      &token);
  webview->add_SourceChanged(
      handler<ICoreWebView2SourceChangedEventHandler>([current](ICoreWebView2* sender,
                                                                ICoreWebView2SourceChangedEventArgs*) {
        if (auto state = current()) {
          state->last_url = current_source(sender);
          state->documents.url_changed(TOP_FRAME, state->last_url);
        }
        return S_OK;
      }).get(),
      &token);
  webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>([current](ICoreWebView2*,
                                                                     ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto state = current()) receive_call(state, TOP_FRAME, args);
        return S_OK;
      }).get(),
      &token);
  (*with_frames)
      ->add_FrameCreated(
          handler<ICoreWebView2FrameCreatedEventHandler>([current](ICoreWebView2*,
                                                                   ICoreWebView2FrameCreatedEventArgs* args) {
            ComPtr<ICoreWebView2Frame> frame;
            if (auto state = current(); state && SUCCEEDED(args->get_Frame(frame.put()))) {
              track_frame(state, frame.get());
            }
            return S_OK;
          }).get(),
          &token);
  (*with_frames)
      ->add_DownloadStarting(
          handler<ICoreWebView2DownloadStartingEventHandler>([current](ICoreWebView2*,
                                                                       ICoreWebView2DownloadStartingEventArgs* args) {
            if (auto state = current()) {
              decide_download(state, args);
            } else {
              args->put_Cancel(TRUE);
            }
            return S_OK;
          }).get(),
          &token);
  // Like the Linux build: a page's own window.open and links to new windows open nothing; the
  // page scripts have already sent what they handle to the shell.
  webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler>([](ICoreWebView2*,
                                                              ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);
  // No page gets the camera, the microphone, the location or anything else the engine would ask
  // the user about (the shell replaces web notifications itself).
  webview->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler>([](ICoreWebView2*,
                                                               ICoreWebView2PermissionRequestedEventArgs* args) {
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        ComPtr<ICoreWebView2PermissionRequestedEventArgs2> quiet;
        if (SUCCEEDED(args->QueryInterface(__uuidof(ICoreWebView2PermissionRequestedEventArgs2), quiet.put_void())) &&
            quiet) {
          quiet->put_Handled(TRUE);
        }
        return S_OK;
      }).get(),
      &token);
  (*with_menus)
      ->add_ContextMenuRequested(
          handler<ICoreWebView2ContextMenuRequestedEventHandler>([](ICoreWebView2*,
                                                                    ICoreWebView2ContextMenuRequestedEventArgs* args) {
#ifdef NDEBUG
            trim_context_menu(args);
#else
            (void)args;
#endif
            return S_OK;
          }).get(),
          &token);
  // A crashed page comes back; a dead browser process takes every web view with it, so all come
  // back in a new environment. From the loop: nothing is recreated inside the engine's callback.
  webview->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler>([current](ICoreWebView2*,
                                                                ICoreWebView2ProcessFailedEventArgs* args) {
        auto state = current();
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        if (!state || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        std::weak_ptr<ContentState> weak = state;
        const uint64_t incarnation = state->incarnation;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
          state->post([weak, incarnation] {
            if (auto state = weak.lock(); state && state->incarnation == incarnation && state->ready) {
              recover_from_crash(*state);
            }
          });
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          state->post([weak, incarnation] {
            auto state = weak.lock();
            if (!state || state->incarnation != incarnation || state->closed) return;
            // Every window of the old environment is recreated in one new environment, by the first
            // to hear. That failing leaves no window to show anything: the program ends with it.
            auto environment = state->environment;
            state->runtime->browser_process_exited();
            state->runtime->started = false;
            for (auto& content : state->runtime->contents()) {
              if (content->closed || content->environment.get() != environment.get()) continue;
              if (!content->pending_navigation && !content->last_url.empty()) {
                content->pending_navigation = content->last_url;
              }
              begin_web_view(content);
            }
          });
        }
        // Last: whoever hears of it may navigate the window again.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          navigation_failed(*state, "the web process ended");
        }
        return S_OK;
      }).get(),
      &token);

  // Frames of other origins too, where the runtime can say so.
  if (!state->settings->local_scheme.empty()) {
    const bool workers = !workers_answered(*state);
    if (add_local_filter(*state, workers ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT | WORKER_SOURCES
                                         : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT)) {
      state->worker_filters = workers;
    } else {
      webview->AddWebResourceRequestedFilter(to_wide(state->settings->local_scheme + "://*").c_str(),
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    webview->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>([current](
                                                                   ICoreWebView2*,
                                                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
          auto state = current();
          ComPtr<ICoreWebView2WebResourceRequest> request;
          LPWSTR uri = nullptr;
          if (!state || FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri))) {
            return S_OK;
          }
          auto answer = webview2::local_origin_response(take_string(uri), state->settings->local_scheme,
                                                        state->settings->serve_local);
          auto stream = ComPtr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                                                 static_cast<UINT>(answer.body.size())));
          ComPtr<ICoreWebView2WebResourceResponse> response;
          if (stream && SUCCEEDED(state->environment->CreateWebResourceResponse(
                            stream.get(), answer.status, to_wide(answer.reason).c_str(),
                            to_wide(answer.headers).c_str(), response.put()))) {
            args->put_Response(response.get());
          }
          return S_OK;
        }).get(),
        &token);
  }

  // One script: the transport in every frame first, then the host's and the window's scripts in
  // the top document. The first navigation waits until it is in place.
  std::vector<std::string> top_scripts = state->spec.init_scripts;
  const std::string script = webview2::document_created_script(WEBVIEW2_IPC_JS, top_scripts);
  const HRESULT queued = webview->AddScriptToExecuteOnDocumentCreated(
      to_wide(script).c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([current](HRESULT result, LPCWSTR) {
        auto state = current();
        if (!state) return S_OK;
        if (FAILED(result)) {
          auto failure = runtime_failure("add the page scripts", result);
          drop_web_view(*state);
          web_view_failed(state, failure.error());
        } else {
          web_view_ready(*state);
        }
        return S_OK;
      }).get());
  if (FAILED(queued)) return runtime_failure("add the page scripts", queued);
  return {};
}

// Creates (or, after the browser process failed, recreates) the window's web view; completes later.
void begin_web_view(const std::shared_ptr<ContentState>& state) {
  drop_web_view(*state);
  const uint64_t incarnation = ++state->incarnation;
  std::weak_ptr<ContentState> weak = state;
  state->runtime->with_environment(
      state->spec, *state->settings, [weak, incarnation](Result<ComPtr<ICoreWebView2Environment>> environment) {
        auto state = weak.lock();
        if (!state || state->closed || state->incarnation != incarnation) return;
        if (!environment) return web_view_failed(state, environment.error());
        state->environment = *environment;
        auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [weak, incarnation](HRESULT result, ICoreWebView2Controller* created) {
              auto state = weak.lock();
              if (!state || state->closed || state->incarnation != incarnation) {
                // Its window went while it was being made.
                if (created) created->Close();
                return S_OK;
              }
              if (FAILED(result) || !created) {
                return web_view_failed(
                           state, runtime_failure("create a web view", FAILED(result) ? result : E_POINTER).error()),
                       S_OK;
              }
              if (auto set = set_up(state, ComPtr<ICoreWebView2Controller>::retain(created)); !set) {
                drop_web_view(*state);
                web_view_failed(state, set.error());
              }
              return S_OK;
            });
        const HRESULT requested = (*environment)->CreateCoreWebView2Controller(state->parent, completed.get());
        if (FAILED(requested)) web_view_failed(state, runtime_failure("create a web view", requested).error());
      });
}

class WebView2Content final : public WebContent {
 public:
  explicit WebView2Content(std::shared_ptr<ContentState> state) : state_(std::move(state)) {}
  ~WebView2Content() override {
    // Closing the controller ends every callback; pending replies find no state afterwards, and a
    // web view still being created is closed when it arrives.
    state_->closed = true;
    drop_web_view(*state_);
  }

  Result<void> navigate(const std::string& url, NavigationFailed failed) override {
    state_->requested = ContentState::Requested{url, std::move(failed), std::nullopt};
    if (!state_->ready) {
      state_->pending_navigation = url;
      return {};
    }
    const HRESULT started = state_->webview->Navigate(to_wide(url).c_str());
    if (FAILED(started)) {
      state_->requested.reset();
      return fail("the web view refused the address (" + hresult_text(started) + ")", started);
    }
    return {};
  }
  void evaluate_script(const std::string& script) override {
    if (!state_->has_document) {
      state_->pending_scripts.push_back(script);
      return;
    }
    run_script(*state_, script);
  }
  bool deliver_event(uint64_t document, uint64_t handler, const std::string& message) override {
    auto shown = state_->documents.current(document);
    return shown && post_to_document(*state_, *shown, webview2::event_message(handler, message));
  }
  void set_bounds(const RECT& client) override {
    state_->bounds = client;
    if (state_->ready) state_->controller->put_Bounds(client);
  }
  void focus() override {
    if (state_->ready) {
      state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    } else {
      state_->pending_focus = true;
    }
  }
  void parent_moved() override {
    if (state_->ready) state_->controller->NotifyParentWindowPositionChanged();
  }

 private:
  std::shared_ptr<ContentState> state_;
};

Result<std::unique_ptr<WebContent>> create_content(const std::shared_ptr<Runtime>& runtime, HWND parent,
                                                   const WebContentSpec& spec, const BackendSettings& settings) {
  auto state = std::make_shared<ContentState>();
  state->runtime = runtime;
  state->parent = parent;
  state->spec = spec;
  state->settings = &settings;
  state->pending_navigation = spec.url;
  GetClientRect(parent, &state->bounds);
  // The loader and the environment's start fail here, at once; the rest completes later.
  if (auto started = runtime->start(spec, settings); !started) return std::unexpected(started.error());
  runtime->track(state);
  begin_web_view(state);
  return std::make_unique<WebView2Content>(std::move(state));
}

}  // namespace

WebContentFactory webview2_web_content() {
  auto runtime = std::make_shared<Runtime>();
  return [runtime](HWND parent, const WebContentSpec& spec, const BackendSettings& settings) {
    return create_content(runtime, parent, spec, settings);
  };
}

}  // namespace vorla::host::win32
