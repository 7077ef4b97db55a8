// WebContent over the system web view, WebView2: a window's web view, created without waiting,
// set up before its first navigation, and what the window asks of it meanwhile. Everything runs
// on the UI thread.
#include <memory>
#include <utility>

#include "base/log.h"
#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"
#include "webview2_ipc_js.h"

namespace vorla::host::win32 {
namespace webview2_layer {

using platform::win32::to_wide;

namespace {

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
  const Current current{state, state->incarnation};
  EventRegistrationToken token;

  attach_navigation(state, current);
  attach_messages(webview, current);
  attach_frames(with_frames->get(), current);
  attach_downloads(with_frames->get(), current);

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
        if (SUCCEEDED(ComPtr<ICoreWebView2PermissionRequestedEventArgs>::retain(args).query(quiet)) && quiet) {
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

  attach_recovery(webview, current);
  attach_local_origin(state, current);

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
  log_line("host", "the window `" + state->spec.window_label + "` cannot show its page: " + error.message);
  std::weak_ptr<ContentState> weak = state;
  state->post([weak] {
    if (auto state = weak.lock(); state && !state->closed) DestroyWindow(state->parent);
  });
}

// Runs `script` in the top document (the result is not wanted).
void run_script(ContentState& state, const std::string& script) {
  state.webview->ExecuteScript(
      to_wide(script).c_str(),
      handler<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).get());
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

}  // namespace webview2_layer

WebContentFactory webview2_web_content() {
  auto runtime = std::make_shared<webview2_layer::Runtime>();
  return [runtime](HWND parent, const WebContentSpec& spec, const BackendSettings& settings) {
    return webview2_layer::create_content(runtime, parent, spec, settings);
  };
}

}  // namespace vorla::host::win32
