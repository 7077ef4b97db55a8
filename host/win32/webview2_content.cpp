// WebContent over the system web view, WebView2. The loader DLL travels beside the executable and
// is loaded at run time (MinGW cannot link its static library); everything runs on the UI thread.
#include <shlwapi.h>
#include <webview2_mingw.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "host/webview2/page_routing.h"
#include "host/win32/web_content.h"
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

// A string the engine allocated for us.
std::wstring take_string_wide(LPWSTR text) {
  CoTaskMemPtr<wchar_t> owned(text);
  return owned ? std::wstring(owned.get()) : std::wstring();
}

std::string take_string(LPWSTR text) { return from_wide(take_string_wide(text)); }

LPWSTR copy_for_caller(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

// The COM reference counting every object below shares.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<typename First<Interfaces...>::Type*>(this));
    } else {
      ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  template <class T, class...>
  struct First {
    using Type = T;
  };
  std::atomic<ULONG> references_{1};
};

// One event or completion handler of the engine, calling a function.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
};

template <class Interface, class Method>
struct HandlerFor;
template <class Interface, class Class, class... Args>
struct HandlerFor<Interface, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  using Type = Handler<Interface, Args...>;
};

// A handler of `Interface` whose Invoke calls `function`.
template <class Interface, class Function>
ComPtr<Interface> handler(Function&& function) {
  using Type = typename HandlerFor<Interface, decltype(&Interface::Invoke)>::Type;
  return ComPtr<Interface>::adopt(new Type(std::forward<Function>(function)));
}

// The local origin's scheme: secure, with a host, so that its pages get an origin of their own.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring scheme) : scheme_(std::move(scheme)) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = copy_for_caller(scheme_);
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring scheme_;
};

// The environment's options: the runtime version the SDK targets and the local origin's scheme.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  explicit EnvironmentOptions(const std::string& local_scheme) {
    if (!local_scheme.empty()) {
      schemes_.push_back(
          ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(to_wide(local_scheme))));
    }
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return empty(value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    *value = copy_for_caller(VORLA_WEBVIEW2_TARGET_VERSION);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    *count = 0;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * (schemes_.size() + 1)));
    if (!*out) return E_OUTOFMEMORY;
    for (auto& scheme : schemes_) {
      scheme->AddRef();
      (*out)[(*count)++] = scheme.get();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  static HRESULT empty(LPWSTR* value) {
    *value = copy_for_caller(L"");
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
};

// The outcome of one asynchronous creation; a success without an object counts as a failure.
template <class T>
struct Completion {
  bool done = false;
  HRESULT outcome = E_FAIL;
  ComPtr<T> value;
  void finish(HRESULT result, T* created) {
    done = true;
    value = ComPtr<T>::retain(created);
    outcome = FAILED(result) ? result : created ? S_OK : E_POINTER;
  }
};

// Runs the message loop until `done` holds. Creating the environment and a controller completes
// through window messages; a quit request that arrives meanwhile is put back for the outer loop.
bool pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!done()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got < 0) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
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

// The loader DLL and the one environment (profile) that every window of the process shares.
class Runtime {
 public:
  Result<ComPtr<ICoreWebView2Environment>> environment(const WebContentSpec& spec, const BackendSettings& settings) {
    if (environment_) return environment_;
    if (!create_) {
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
    }
    // The web view's objects live in this thread's single-threaded apartment.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) {
      return fail("cannot start COM for the web view (" + hresult_text(apartment) + ")", apartment);
    }

    auto options = ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(settings.local_scheme));
    // Shared with the handler: it may still run after a quit request made this call give up.
    auto completion = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto completed = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [completion](HRESULT result, ICoreWebView2Environment* environment) {
          completion->finish(result, environment);
          return S_OK;
        });
    const std::wstring profile = to_wide(spec.profile_folder);
    const HRESULT started =
        create_(nullptr, profile.empty() ? nullptr : profile.c_str(), options.get(), completed.get());
    if (FAILED(started)) return runtime_failure("start", started);
    if (!pump_until([&] { return completion->done; })) return fail("the application is ending");
    if (FAILED(completion->outcome)) return runtime_failure("start", completion->outcome);
    ComPtr<ICoreWebView2Environment> created = completion->value;
    environment_ = std::move(created);
    return environment_;
  }

 private:
  HMODULE loader_ = nullptr;  // kept loaded for the life of the process
  CreateEnvironment create_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
};

// What the engine's callbacks and the pending replies reach; they hold it weakly, so that nothing
// arrives once the window's content is gone.
struct ContentState {
  std::string label;
  const BackendSettings* settings = nullptr;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  webview2::DocumentRegistry documents;
  struct Frame {
    ComPtr<ICoreWebView2Frame2> frame;
    std::string pending_url;  // where the frame's navigation is going
  };
  std::map<uint64_t, Frame> frames;
};

// Posts `json` to `document` while its frame shows it. The engine drops a post whose document has
// gone by the time it would arrive, so nothing reaches the next document.
bool post_to_document(ContentState& state, DocumentRef document, const std::string& json) {
  if (!state.documents.is_current(document)) return false;
  const std::wstring message = to_wide(json);
  if (document.frame == TOP_FRAME) return SUCCEEDED(state.webview->PostWebMessageAsJson(message.c_str()));
  auto frame = state.frames.find(document.frame);
  return frame != state.frames.end() && SUCCEEDED(frame->second.frame->PostWebMessageAsJson(message.c_str()));
}

// Replies come on the UI thread (the host's Call carries answers from other threads there).
void deliver_reply(const std::weak_ptr<ContentState>& weak, DocumentRef document, uint64_t id, bool ok,
                   const std::string& json) {
  if (auto state = weak.lock()) post_to_document(*state, document, webview2::reply_message(id, ok, json));
}

// One page call as the engine reported it: `source` is the sending document's URL.
void receive_call(const std::shared_ptr<ContentState>& state, uint64_t frame,
                  ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  LPWSTR json = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  const std::string source_url = take_string(source);
  if (FAILED(args->get_WebMessageAsJson(&json))) return;
  auto post = webview2::parse_page_post(take_string(json));
  if (!post) return;
  // A document that has been replaced speaks for nobody.
  auto document = state->documents.attribute(frame, source_url);
  if (!document || !state->settings->on_page_call) return;
  std::weak_ptr<ContentState> weak = state;
  PageReply reply = [weak, document = *document, id = post->id](bool ok, std::string answer) {
    deliver_reply(weak, document, id, ok, answer);
  };
  // WebView2 reports the document's URL only: its origin stands for the security origin, unless the
  // transport found the document's origin opaque.
  const std::string origin = post->opaque_origin ? "null" : source_url;
  state->settings->on_page_call(PageMessage{CallerDocument{state->label, state->label, source_url, origin,
                                                           frame == TOP_FRAME, document->generation},
                                            std::move(post->key), std::move(post->body)},
                                std::move(reply));
}

void track_frame(const std::shared_ptr<ContentState>& state, ICoreWebView2Frame* created) {
  ComPtr<ICoreWebView2Frame2> frame;
  if (!created || FAILED(created->QueryInterface(IID_ICoreWebView2Frame2, frame.put_void()))) return;
  const uint64_t id = state->documents.frame_created();
  state->frames[id] = {frame, {}};
  std::weak_ptr<ContentState> weak = state;
  EventRegistrationToken token;
  frame->add_NavigationStarting(
      handler<ICoreWebView2FrameNavigationStartingEventHandler>([weak, id](
                                                                    ICoreWebView2Frame*,
                                                                    ICoreWebView2NavigationStartingEventArgs* args) {
        auto state = weak.lock();
        LPWSTR uri = nullptr;
        if (!state || FAILED(args->get_Uri(&uri))) return S_OK;
        if (auto found = state->frames.find(id); found != state->frames.end()) {
          found->second.pending_url = take_string(uri);
        } else {
          CoTaskMemFree(uri);
        }
        return S_OK;
      }).get(),
      &token);
  frame->add_ContentLoading(
      handler<ICoreWebView2FrameContentLoadingEventHandler>([weak, id](ICoreWebView2Frame*,
                                                                       ICoreWebView2ContentLoadingEventArgs*) {
        auto state = weak.lock();
        if (!state) return S_OK;
        if (auto found = state->frames.find(id); found != state->frames.end()) {
          state->documents.document_started(id, found->second.pending_url);
        }
        return S_OK;
      }).get(),
      &token);
  frame->add_WebMessageReceived(
      handler<ICoreWebView2FrameWebMessageReceivedEventHandler>([weak, id](
                                                                    ICoreWebView2Frame*,
                                                                    ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto state = weak.lock()) receive_call(state, id, args);
        return S_OK;
      }).get(),
      &token);
  frame->add_Destroyed(handler<ICoreWebView2FrameDestroyedEventHandler>([weak, id](ICoreWebView2Frame*, IUnknown*) {
                         if (auto state = weak.lock()) {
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

// The core decides every download before it writes anything: a refused one is cancelled, an
// admitted one goes to the file the core created, without the engine's own download UI.
void decide_download(ContentState& state, ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> operation;
  LPWSTR uri = nullptr;
  LPWSTR default_path = nullptr;
  if (FAILED(args->get_DownloadOperation(operation.put())) || FAILED(operation->get_Uri(&uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  const std::string url = take_string(uri);
  std::string suggested_name;
  if (SUCCEEDED(args->get_ResultFilePath(&default_path))) {
    suggested_name = from_wide(std::filesystem::path(take_string_wide(default_path)).filename().wstring());
  }
  std::optional<DownloadTarget> target;
  if (state.settings->on_download) {
    target = state.settings->on_download(
        DownloadRequest{state.label, url, current_source(state.webview.get()), suggested_name});
  }
  if (!target) {
    args->put_Cancel(TRUE);
    return;
  }
  args->put_ResultFilePath(target->file.wstring().c_str());
  args->put_Handled(TRUE);
  auto pending = std::make_shared<DownloadTarget>(std::move(*target));
  EventRegistrationToken token;
  operation->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler>([pending](ICoreWebView2DownloadOperation* sender, IUnknown*) {
        COREWEBVIEW2_DOWNLOAD_STATE now = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        if (FAILED(sender->get_State(&now)) || now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
        auto finished = std::exchange(pending->finished, nullptr);
        if (!finished) return S_OK;
        if (now == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
          finished({});
          return S_OK;
        }
        COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        sender->get_InterruptReason(&reason);
        std::error_code ignored;
        std::filesystem::remove(pending->file, ignored);
        finished(std::unexpected("the download was interrupted (reason " + std::to_string(int(reason)) + ")"));
        return S_OK;
      }).get(),
      &token);
}

class WebView2Content final : public WebContent {
 public:
  explicit WebView2Content(std::shared_ptr<ContentState> state) : state_(std::move(state)) {}
  ~WebView2Content() override {
    // Closing the controller ends every callback; pending replies find no state afterwards.
    if (state_->controller) state_->controller->Close();
  }

  Result<void> navigate(const std::string& url) override {
    const HRESULT started = state_->webview->Navigate(to_wide(url).c_str());
    if (FAILED(started)) return fail("the web view refused the address (" + hresult_text(started) + ")", started);
    return {};
  }
  void evaluate_script(const std::string& script) override {
    state_->webview->ExecuteScript(
        to_wide(script).c_str(),
        handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).get());
  }
  bool deliver_event(uint64_t document, uint64_t handler, const std::string& message) override {
    auto shown = state_->documents.current(document);
    return shown && post_to_document(*state_, *shown, webview2::event_message(handler, message));
  }
  void set_bounds(const RECT& client) override { state_->controller->put_Bounds(client); }
  void focus() override { state_->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC); }
  void parent_moved() override { state_->controller->NotifyParentWindowPositionChanged(); }

 private:
  std::shared_ptr<ContentState> state_;
};

Result<std::unique_ptr<WebContent>> create_content(Runtime& runtime, HWND parent, const WebContentSpec& spec,
                                                   const BackendSettings& settings) {
  auto environment = runtime.environment(spec, settings);
  if (!environment) return std::unexpected(environment.error());

  auto completion = std::make_shared<Completion<ICoreWebView2Controller>>();
  auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [completion](HRESULT result, ICoreWebView2Controller* created) {
        completion->finish(result, created);
        return S_OK;
      });
  const HRESULT started = (*environment)->CreateCoreWebView2Controller(parent, completed.get());
  if (FAILED(started)) return runtime_failure("create a web view", started);
  if (!pump_until([&] { return completion->done; })) return fail("the application is ending");
  if (FAILED(completion->outcome)) return runtime_failure("create a web view", completion->outcome);
  ComPtr<ICoreWebView2Controller> controller = completion->value;

  auto state = std::make_shared<ContentState>();
  state->label = spec.window_label;
  state->settings = &settings;
  state->environment = *environment;
  state->controller = controller;
  if (FAILED(controller->get_CoreWebView2(state->webview.put())) || !state->webview) {
    controller->Close();
    return runtime_failure("create a web view", E_NOINTERFACE);
  }
  auto content = std::make_unique<WebView2Content>(state);
  ICoreWebView2* webview = state->webview.get();
  std::weak_ptr<ContentState> weak = state;
  EventRegistrationToken token;

  ComPtr<ICoreWebView2Settings> web_settings;
  if (SUCCEEDED(webview->get_Settings(web_settings.put()))) {
    web_settings->put_IsWebMessageEnabled(TRUE);
    ComPtr<ICoreWebView2Settings2> with_user_agent;
    if (!spec.user_agent.empty() &&
        SUCCEEDED(web_settings->QueryInterface(IID_ICoreWebView2Settings2, with_user_agent.put_void()))) {
      with_user_agent->put_UserAgent(to_wide(spec.user_agent).c_str());
    }
  }

  // The transport in every frame, first; the host's and the window's scripts in the top document.
  // Adding completes asynchronously: the first navigation waits until every script is in place.
  std::vector<std::string> scripts{std::string(WEBVIEW2_IPC_JS)};
  for (const std::string& script : spec.init_scripts) scripts.push_back(webview2::top_document_only(script));
  struct Added {
    size_t count = 0;
    HRESULT outcome = S_OK;
  };
  auto added = std::make_shared<Added>();
  for (const std::string& script : scripts) {
    const HRESULT queued = webview->AddScriptToExecuteOnDocumentCreated(
        to_wide(script).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([added](HRESULT result, LPCWSTR) {
          ++added->count;
          if (FAILED(result)) added->outcome = result;
          return S_OK;
        }).get());
    if (FAILED(queued)) {
      ++added->count;
      added->outcome = queued;
    }
  }
  if (!pump_until([&] { return added->count == scripts.size(); })) {
    return fail("the application is ending");
  }
  if (FAILED(added->outcome)) return runtime_failure("add the page scripts", added->outcome);

  webview->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler>([weak](ICoreWebView2* sender,
                                                              ICoreWebView2ContentLoadingEventArgs*) {
        auto state = weak.lock();
        if (!state) return S_OK;
        state->documents.document_started(TOP_FRAME, current_source(sender));
        // Before the new document's scripts, so before it can register anything.
        if (state->settings->on_window_event) {
          state->settings->on_window_event(WindowEvent{state->label, WindowEventKind::document_replaced});
        }
        return S_OK;
      }).get(),
      &token);
  webview->add_SourceChanged(
      handler<ICoreWebView2SourceChangedEventHandler>([weak](ICoreWebView2* sender,
                                                             ICoreWebView2SourceChangedEventArgs*) {
        if (auto state = weak.lock()) state->documents.url_changed(TOP_FRAME, current_source(sender));
        return S_OK;
      }).get(),
      &token);
  webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>([weak](ICoreWebView2*,
                                                                  ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto state = weak.lock()) receive_call(state, TOP_FRAME, args);
        return S_OK;
      }).get(),
      &token);
  ComPtr<ICoreWebView2_4> with_frames;
  if (SUCCEEDED(webview->QueryInterface(IID_ICoreWebView2_4, with_frames.put_void()))) {
    with_frames->add_FrameCreated(
        handler<ICoreWebView2FrameCreatedEventHandler>([weak](ICoreWebView2*,
                                                              ICoreWebView2FrameCreatedEventArgs* args) {
          ComPtr<ICoreWebView2Frame> frame;
          if (auto state = weak.lock(); state && SUCCEEDED(args->get_Frame(frame.put()))) {
            track_frame(state, frame.get());
          }
          return S_OK;
        }).get(),
        &token);
    with_frames->add_DownloadStarting(
        handler<ICoreWebView2DownloadStartingEventHandler>([weak](ICoreWebView2*,
                                                                  ICoreWebView2DownloadStartingEventArgs* args) {
          if (auto state = weak.lock()) {
            decide_download(*state, args);
          } else {
            args->put_Cancel(TRUE);
          }
          return S_OK;
        }).get(),
        &token);
  }
  // Like the Linux build: a page's own window.open and links to new windows open nothing; the
  // page scripts have already sent what they handle to the shell.
  webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler>([](ICoreWebView2*,
                                                              ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).get(),
      &token);

  if (!settings.local_scheme.empty()) {
    const std::wstring filter = to_wide(settings.local_scheme + "://*");
    webview->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    webview->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>([weak](
                                                                   ICoreWebView2*,
                                                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
          auto state = weak.lock();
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

  RECT client{};
  GetClientRect(parent, &client);
  controller->put_Bounds(client);
  controller->put_IsVisible(TRUE);
  webview->Navigate(to_wide(spec.url).c_str());
  return content;
}

}  // namespace

WebContentFactory webview2_web_content() {
  auto runtime = std::make_shared<Runtime>();
  return [runtime](HWND parent, const WebContentSpec& spec, const BackendSettings& settings) {
    return create_content(*runtime, parent, spec, settings);
  };
}

}  // namespace vorla::host::win32
