// The runtime's objects: environment, controller, web view, settings, frames, and the arguments of
// their events. Each implements the newest interface of its family; older ones come by
// QueryInterface unless the test made them unavailable.
#pragma once

#include <objidl.h>

#include <optional>

#include "core.h"

namespace webview2_runtime {

class WebView;
class Frame;

// The defer-able part of an event's arguments: what follows the event waits for every deferral.
class Deferrable {
 public:
  HRESULT defer(ICoreWebView2Deferral** out);
  // Runs `then` once the handlers have returned and every deferral has completed.
  void after(std::function<void()> then);
  void complete_one();

 private:
  int pending_ = 0;
  bool fired_ = false;
  std::function<void()> then_;
};

class Deferral final : public ICoreWebView2Deferral_Stub, public Object {
 public:
  explicit Deferral(Deferrable* owner) : Object("ICoreWebView2Deferral"), owner_(owner) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE Complete() override;

 private:
  Deferrable* owner_;
  bool completed_ = false;
};

class Settings final : public ICoreWebView2Settings9_Stub, public Object {
 public:
  Settings();
  WEBVIEW2_RUNTIME_IUNKNOWN
#define WEBVIEW2_RUNTIME_FLAG(Name)                                                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return get_flag(#Name, value); } \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put_flag(#Name, value); }
  WEBVIEW2_RUNTIME_FLAG(IsScriptEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsWebMessageEnabled)
  WEBVIEW2_RUNTIME_FLAG(AreDefaultScriptDialogsEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsStatusBarEnabled)
  WEBVIEW2_RUNTIME_FLAG(AreDevToolsEnabled)
  WEBVIEW2_RUNTIME_FLAG(AreDefaultContextMenusEnabled)
  WEBVIEW2_RUNTIME_FLAG(AreHostObjectsAllowed)
  WEBVIEW2_RUNTIME_FLAG(IsZoomControlEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsBuiltInErrorPageEnabled)
  WEBVIEW2_RUNTIME_FLAG(AreBrowserAcceleratorKeysEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsPasswordAutosaveEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsGeneralAutofillEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsPinchZoomEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsSwipeNavigationEnabled)
  WEBVIEW2_RUNTIME_FLAG(IsReputationCheckingRequired)
  WEBVIEW2_RUNTIME_FLAG(IsNonClientRegionSupportEnabled)
#undef WEBVIEW2_RUNTIME_FLAG
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override;
  const Json& values() const { return values_; }

 private:
  HRESULT get_flag(const char* name, BOOL* value);
  HRESULT put_flag(const char* name, BOOL value);
  Json values_;
};

class Environment final : public ICoreWebView2Environment15_Stub, public Object {
 public:
  Environment(std::string user_data_folder);
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                           EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override;

  EventList<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version;
  EventList<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited;
  bool failed = false;  // its browser process has gone
  // The custom schemes of its options, as read when it was created ("Once the environment is
  // created, the registrations are valid and immutable").
  struct Scheme {
    std::string name;
    std::vector<std::string> allowed_origins;
  };
  std::vector<Scheme> schemes;

 private:
  std::string user_data_folder_;
};

// One request of a page for a resource, as the engine would make it.
struct ResourceRequestInfo {
  std::string url;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
  std::string method = "GET";
  // The requesting document's origin, sent as the Origin header where the engine sends one.
  std::string origin;
  bool navigation = false;  // the request for a frame's next document (no Origin header)
  // COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, or a worker's kind.
  int source = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
};

// What the double keeps of one frame of a web view: number 0 is the top document.
struct FrameNode {
  uint64_t number = 0;
  uint64_t parent = 0;
  std::string name;
  std::string url;
  uint64_t document = 0;  // 0 before the first navigation commits
  // The navigation in flight (started, not completed), or 0: a newer one cancels it.
  uint64_t navigating = 0;
  Frame* com = nullptr;  // nullptr for the top document and for frames never reported
  bool destroyed = false;
  std::vector<std::pair<uint64_t, Json>> inbox;  // (document, message) delivered
};

class Controller;

// An event of the runtime's objects: its add_ and remove_ methods, checked, and its handler list.
#define WEBVIEW2_RUNTIME_EVENT(Name, Handler)                                                       \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    if (HRESULT checked = check("add_" #Name); FAILED(checked)) return checked;                    \
    return on_##Name.add(handler, token);                                                          \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                 \
    if (HRESULT checked = check("remove_" #Name); FAILED(checked)) return checked;                 \
    return on_##Name.remove(token);                                                                \
  }                                                                                                \
  EventList<Handler> on_##Name;

class WebView final : public ICoreWebView2_28_Stub, public Object {
 public:
  WebView(Environment* environment, Controller* controller, int number);
  WEBVIEW2_RUNTIME_IUNKNOWN
  int number() const { return number_; }
  Environment* environment() const { return environment_; }
  Controller* controller() const { return controller_; }
  bool closed = false;
  Settings* settings = nullptr;
  std::map<uint64_t, FrameNode> frames;
  std::vector<std::pair<std::wstring, std::string>> scripts;  // (id, text) in the order added
  struct Filter {
    std::string pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    int sources;              // COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS
    bool deprecated = false;  // added with AddWebResourceRequestedFilter
  };
  std::vector<Filter> filters;
  // A setting as the current top-level document has it: "setting changes made after
  // NavigationStarting event do not apply until the next top-level navigation" (the two that
  // apply at once, autofill and password autosave, are not modelled).
  bool document_flag(const std::string& name) const;

  // Acts as the engine; each queues callbacks.
  void navigate(uint64_t frame, const std::string& url, const Json& options);
  uint64_t create_frame(uint64_t parent, const std::string& name, const std::string& url);
  void destroy_frame(uint64_t frame);
  void post_from_page(uint64_t frame, const std::string& source, std::optional<std::string> json,
                      std::optional<std::string> string);
  void post_to_page(uint64_t frame, const std::string& json, const char* method);
  void close();
  void render_process_exited();
  void show_error_page(uint64_t frame);
  // A request of `frame`'s document (or of its navigation); `then` gets the program's response,
  // or null when the program did not answer it (or never heard of it).
  void request_resource(uint64_t frame, const ResourceRequestInfo& request, std::function<void(Json)> then);

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                                      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) override;
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override;

  WEBVIEW2_RUNTIME_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)

 private:
  // `error`: the web error status of a navigation that fails (its error page commits), or -1.
  void commit(uint64_t frame, const std::string& url, uint64_t navigation, int status, int error);
  void starting(uint64_t frame, std::vector<std::string> chain, size_t index, uint64_t navigation, bool user_initiated,
                int status, int error);
  bool in_flight(uint64_t frame, uint64_t navigation);
  bool shows(uint64_t frame, uint64_t document);
  void record_script(const std::string& script);
  void completed(uint64_t frame, uint64_t navigation, uint64_t document, bool success,
                 COREWEBVIEW2_WEB_ERROR_STATUS status, int http);
  HRESULT usable(const char* method);
  static uint64_t next_navigation_id();
  HRESULT add_filter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, int sources, bool deprecated);
  HRESULT remove_filter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, int sources, bool deprecated);
  Environment* environment_;
  Controller* controller_;
  int number_;
  uint64_t next_frame_ = 1;
  int script_ids_ = 0;
  std::set<std::wstring> pending_scripts_;  // added, their completion not delivered yet
  // Scripts run during a top-level navigation, by NavigationId: they run in its new document.
  std::map<uint64_t, std::vector<std::string>> awaiting_document_;
  // The settings of a top-level navigation as its last NavigationStarting left them, by
  // NavigationId, and those the current top-level document was loaded with (null before one).
  std::map<uint64_t, Json> navigation_settings_;
  Json document_settings_;
};

class Controller final : public ICoreWebView2Controller4_Stub, public Object {
 public:
  Controller(Environment* environment, HWND parent, HWND child, int number);
  WEBVIEW2_RUNTIME_IUNKNOWN
  WebView* webview = nullptr;
  HWND parent = nullptr;
  HWND child = nullptr;  // stands for the engine's window inside the parent
  RECT bounds{};
  BOOL visible = TRUE;
  bool closed = false;

  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override;
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND value) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override;
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override;
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override;
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) override;
  WEBVIEW2_RUNTIME_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)

 private:
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  double zoom_ = 1.0;
};

class Frame final : public ICoreWebView2Frame7_Stub, public Object {
 public:
  Frame(WebView* webview, uint64_t number) : Object("ICoreWebView2Frame7"), webview_(webview), number_(number) {
    keep();
  }
  WEBVIEW2_RUNTIME_IUNKNOWN
  uint64_t number() const { return number_; }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32* out) override;
  WEBVIEW2_RUNTIME_EVENT(NameChanged, ICoreWebView2FrameNameChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(Destroyed, ICoreWebView2FrameDestroyedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(NavigationStarting, ICoreWebView2FrameNavigationStartingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(ContentLoading, ICoreWebView2FrameContentLoadingEventHandler)
  WEBVIEW2_RUNTIME_EVENT(NavigationCompleted, ICoreWebView2FrameNavigationCompletedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(DOMContentLoaded, ICoreWebView2FrameDOMContentLoadedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(WebMessageReceived, ICoreWebView2FrameWebMessageReceivedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(PermissionRequested, ICoreWebView2FramePermissionRequestedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(FrameCreated, ICoreWebView2FrameChildFrameCreatedEventHandler)
  void clear_handlers();

 private:
  WebView* webview_;
  uint64_t number_;
};

// Every web view the double created, in order (view n is views()[n - 1]).
std::vector<WebView*>& views();
std::vector<Environment*>& environments();
// Messages the program posted, held back while the configuration says "hold_messages".
std::vector<std::function<void()>>& held_messages();

// Creates the environment for the loader's entry point.
HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The page-side commands of the control interface (run on the creating thread).
Json page_command(const Json& command);

}  // namespace webview2_runtime
