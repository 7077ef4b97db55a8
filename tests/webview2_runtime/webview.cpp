// The web view itself: its settings, the document-created and executed scripts, web messages in
// both directions, and its closing.
#include "support.h"

namespace webview2_runtime {

namespace {

// Holds one message in both forms the event offers: the JSON text is always present, the plain
// string only when the page posted a string. For a posted "hi", post_from_page passes json_ as
// "hi" with its quotes and string_ as the bare hi.
class WebMessageArgs final : public ICoreWebView2WebMessageReceivedEventArgs2_Stub, public Object {
 public:
  WebMessageArgs(std::string source, std::string json, std::optional<std::string> string)
      : Object("ICoreWebView2WebMessageReceivedEventArgs2"),
        source_(std::move(source)),
        json_(std::move(json)),
        string_(std::move(string)) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    return rt().out_string(out, source_, "WebMessageReceivedEventArgs::Source");
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return rt().out_string(out, json_, "WebMessageReceivedEventArgs::WebMessageAsJson");
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    // A message posted as JSON has no string form, so the caller gets a null pointer and
    // E_INVALIDARG, while get_WebMessageAsJson still answers.
    if (!string_) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return rt().out_string(out, *string_, "WebMessageReceivedEventArgs::TryGetWebMessageAsString");
  }

 private:
  std::string source_, json_;
  std::optional<std::string> string_;
};

}  // namespace

// ---- settings ----

Settings::Settings() : Object("ICoreWebView2Settings9") {
  keep();
  // The runtime's defaults.
  values_ = Json{{"IsScriptEnabled", true},
                 {"IsWebMessageEnabled", true},
                 {"AreDefaultScriptDialogsEnabled", true},
                 {"IsStatusBarEnabled", true},
                 {"AreDevToolsEnabled", true},
                 {"AreDefaultContextMenusEnabled", true},
                 {"AreHostObjectsAllowed", true},
                 {"IsZoomControlEnabled", true},
                 {"IsBuiltInErrorPageEnabled", true},
                 {"AreBrowserAcceleratorKeysEnabled", true},
                 {"IsPasswordAutosaveEnabled", false},
                 {"IsGeneralAutofillEnabled", true},
                 {"IsPinchZoomEnabled", true},
                 {"IsSwipeNavigationEnabled", true},
                 {"IsReputationCheckingRequired", true},
                 {"IsNonClientRegionSupportEnabled", false},
                 {"UserAgent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/130.0.0.0 (scripted runtime)"}};
}

// The name serves both as the method name for check and as the key in values_. A name missing from
// values_ reads as FALSE.
HRESULT Settings::get_flag(const char* name, BOOL* value) {
  if (HRESULT checked = check(name); FAILED(checked)) return checked;
  return put<BOOL>(value, values_.value(name, false));
}

HRESULT Settings::put_flag(const char* name, BOOL value) {
  if (HRESULT checked = check(name); FAILED(checked)) return checked;
  // A BOOL may be any non-zero number. Comparing it with FALSE stores a real JSON boolean, which
  // get_flag needs, because the JSON library throws when it reads a number as bool.
  values_[name] = value != FALSE;
  rt().record("setting", {{"name", name}, {"value", value != FALSE}});
  return S_OK;
}

HRESULT Settings::get_UserAgent(LPWSTR* value) {
  if (HRESULT checked = check("get_UserAgent"); FAILED(checked)) return checked;
  return rt().out_string(value, values_["UserAgent"].get<std::string>(), "Settings::UserAgent");
}

HRESULT Settings::put_UserAgent(LPCWSTR value) {
  if (HRESULT checked = check("put_UserAgent"); FAILED(checked)) return checked;
  // Tested before narrow sees the pointer. On null the previous user agent stays and nothing is
  // recorded.
  if (!value) return E_INVALIDARG;
  values_["UserAgent"] = narrow(value);
  rt().record("setting", {{"name", "UserAgent"}, {"value", narrow(value)}});
  return S_OK;
}

// ---- the web view ----

WebView::WebView(Environment* environment, Controller* controller, int number)
    : Object("ICoreWebView2_28"), environment_(environment), controller_(controller), number_(number) {
  keep();
  settings = new Settings();
  // The top frame exists before any navigation, so frames[0] can be read at once. Its empty URL
  // and document number 0 stand for the initial about:blank.
  frames[0] = FrameNode{};
}

// Gate at the start of the methods that a closed view must refuse. The result of check comes
// first; only when that succeeds does a closed view answer ERROR_INVALID_STATE.
HRESULT WebView::usable(const char* method) {
  if (HRESULT checked = check(method); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  return S_OK;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
  if (HRESULT checked = usable("get_Settings"); FAILED(checked)) return checked;
  return hand_out<ICoreWebView2Settings>(out, settings);
}

HRESULT WebView::get_Source(LPWSTR* out) {
  if (HRESULT checked = usable("get_Source"); FAILED(checked)) return checked;
  return rt().out_string(out, frames[0].url.empty() ? "about:blank" : frames[0].url, "ICoreWebView2::Source");
}

HRESULT WebView::get_DocumentTitle(LPWSTR* out) {
  if (HRESULT checked = usable("get_DocumentTitle"); FAILED(checked)) return checked;
  return rt().out_string(out, "", "ICoreWebView2::DocumentTitle");
}
// The history getters give a constant answer and don't pass through usable, so closing the view
// doesn't change it.
HRESULT WebView::get_CanGoBack(BOOL* out) { return put<BOOL>(out, FALSE); }
HRESULT WebView::get_CanGoForward(BOOL* out) { return put<BOOL>(out, FALSE); }
HRESULT WebView::OpenDevToolsWindow() {
  if (HRESULT checked = usable("OpenDevToolsWindow"); FAILED(checked)) return checked;
  // The call is recorded and succeeds even with the developer tools disabled; the entry's
  // "enabled" value tells the two cases apart.
  rt().record("devtools_opened", {{"view", number_}, {"enabled", document_flag("AreDevToolsEnabled")}});
  return S_OK;
}

void WebView::close() {
  // From here on usable refuses calls, and messages still queued in either direction find the flag
  // when they run: those from the page return silently, those to the page are recorded as dropped.
  closed = true;
  on_NavigationStarting.clear();
  on_ContentLoading.clear();
  on_SourceChanged.clear();
  on_HistoryChanged.clear();
  on_NavigationCompleted.clear();
  on_FrameNavigationStarting.clear();
  on_FrameNavigationCompleted.clear();
  on_WebMessageReceived.clear();
  on_NewWindowRequested.clear();
  on_DocumentTitleChanged.clear();
  on_ProcessFailed.clear();
  on_WebResourceRequested.clear();
  on_PermissionRequested.clear();
  on_WindowCloseRequested.clear();
  on_DOMContentLoaded.clear();
  on_FrameCreated.clear();
  on_DownloadStarting.clear();
  on_ContextMenuRequested.clear();
  on_LaunchingExternalUriScheme.clear();
  on_ScriptDialogOpening.clear();
  on_ContainsFullScreenElementChanged.clear();
  // Frame objects keep handler lists of their own, so clearing the view's lists isn't enough. The
  // nodes stay in the map, since queued work still looks frames up by number.
  for (auto& [number, node] : frames) {
    if (node.com) node.com->clear_handlers();
  }
}

// ---- scripts ----

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (HRESULT checked = usable("AddScriptToExecuteOnDocumentCreated"); FAILED(checked)) return checked;
  if (!script) return E_INVALIDARG;
  // Ids count up from "1" and aren't reused after a removal, so an old id can't remove a newer
  // script.
  const std::wstring id = std::to_wstring(++script_ids_);
  scripts.emplace_back(id, narrow(script));
  rt().record("script_added", {{"view", number_}, {"id", narrow(id.c_str())}, {"length", wcslen(script)}});
  // "This method runs asynchronously, and you must wait for the completion handler to finish before
  // the injected script is ready to run": documents that commit before the completion go without it.
  pending_scripts_.insert(id);
  // The caller may release its handler as soon as this method returns. This reference keeps it
  // alive until the queued callback has invoked it, and is given back there.
  if (handler) handler->AddRef();
  rt().post("AddScriptToExecuteOnDocumentCreatedCompleted", [this, handler, id] {
    // Comes before the handler test, so a script added without a handler also stops being pending.
    pending_scripts_.erase(id);
    if (!handler) return;
    rt().call_handler("AddScriptToExecuteOnDocumentCreatedCompleted", [&] { return handler->Invoke(S_OK, id.c_str()); });
    handler->Release();
  });
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (HRESULT checked = usable("RemoveScriptToExecuteOnDocumentCreated"); FAILED(checked)) return checked;
  // The null test guards the string comparison. A null or unknown id removes nothing and still
  // yields S_OK.
  std::erase_if(scripts, [&](const auto& entry) { return id && entry.first == id; });
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (HRESULT checked = usable("ExecuteScript"); FAILED(checked)) return checked;
  // "If the method is run after the `NavigationStarting` event during a navigation, the script runs
  // in the new document when loading it"; otherwise in the current one (the initial about:blank
  // before any navigation).
  if (const uint64_t navigation = frames[0].navigating; navigation != 0) {
    awaiting_document_[navigation].push_back(narrow(script));
  } else {
    record_script(narrow(script));
  }
  // Reached on both paths, so the handler is passed on even while the script itself still waits
  // for its document.
  complete_script(handler);
  return S_OK;
}

// A script run in the top frame's current document.
void WebView::record_script(const std::string& script) {
  const FrameNode& top = frames[0];
  rt().record("execute_script", {{"view", number_},
                                 {"frame", 0},
                                 {"script", script},
                                 {"document", top.document},
                                 {"url", top.document == 0 ? "about:blank" : top.url}});
}

// ---- web messages ----

// IsWebMessageEnabled: "If set to false, then communication is disallowed. `PostWebMessageAsJson`
// and `PostWebMessageAsString` fails with `E_ACCESSDENIED`".
HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  if (HRESULT checked = usable("PostWebMessageAsJson"); FAILED(checked)) return checked;
  if (!document_flag("IsWebMessageEnabled")) return E_ACCESSDENIED;
  // Parsing without exceptions turns malformed text into E_INVALIDARG: {a:1} is refused, while 3
  // or a quoted string passes. The delivery step in post_to_page parses again with exceptions on
  // and relies on this test.
  if (!json || Json::parse(narrow(json), nullptr, false).is_discarded()) return E_INVALIDARG;
  post_to_page(0, narrow(json), "ICoreWebView2::PostWebMessageAsJson");
  return S_OK;
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  if (HRESULT checked = usable("PostWebMessageAsString"); FAILED(checked)) return checked;
  if (!document_flag("IsWebMessageEnabled")) return E_ACCESSDENIED;
  // Wrapping the text as a JSON string, with quotes and escapes added, lets both kinds of message
  // share post_to_page, which expects valid JSON.
  post_to_page(0, Json(narrow(text)).dump(), "ICoreWebView2::PostWebMessageAsString");
  return S_OK;
}

// At least one of json and string must be set, since string is dereferenced when json is absent;
// json wins if both are. The values are copied into the queued task, which runs after the caller's
// have gone.
void WebView::post_from_page(uint64_t frame, const std::string& source, std::optional<std::string> json,
                             std::optional<std::string> string) {
  rt().post("WebMessageReceived", [this, frame, source, json, string] {
    auto found = frames.find(frame);
    // Checked on delivery, not on posting: if the view closes or the frame goes in between, the
    // message vanishes without a timeline entry.
    if (closed || found == frames.end() || found->second.destroyed) return;
    const std::string message = json ? *json : Json(*string).dump();
    // Recorded before the settings test, so the timeline shows what the page sent even when web
    // messages are disabled and no handler hears of it.
    rt().record("page_posted", {{"view", number_},
                                {"frame", frame},
                                {"source", source},
                                {"json", message},
                                {"document", found->second.document}});
    if (!document_flag("IsWebMessageEnabled")) return;
    auto* args = make<WebMessageArgs>(source, message, string);
    // A message goes to one target only. Those from other frames reach the frame object's
    // handlers, never the view's, and a frame without such an object has them recorded but raises
    // no event.
    if (frame == 0) {
      on_WebMessageReceived.fire("WebMessageReceived", static_cast<ICoreWebView2*>(this), args);
    } else if (found->second.com) {
      found->second.com->on_WebMessageReceived.fire("Frame.WebMessageReceived",
                                                    static_cast<ICoreWebView2Frame*>(found->second.com), args);
    }
    args->Release();
  });
}

void WebView::post_to_page(uint64_t frame, const std::string& json, const char* method) {
  // Fixes the addressee at posting time. If document 3 is current now and 4 when delivery runs,
  // the numbers differ and the message is dropped.
  const uint64_t document = frames[frame].document;
  auto& entry = rt().record(
      "app_posted", {{"view", number_}, {"frame", frame}, {"document", document}, {"method", method}, {"json", json}});
  // Copied out as a number for the later task, whose "posted" value links the outcome to this
  // entry: with seq 7, the page_received or message_dropped entry says posted 7.
  const int64_t sequence = entry["seq"].get<int64_t>();
  // Delivered later, and only to the document it was posted to: a navigation in between drops it.
  // When the message reaches the page is the engine's business: a test may hold messages back and
  // let them go after a navigation of its own ("hold_messages", "release_messages").
  auto deliver = [this, frame, document, json, sequence] {
    auto found = frames.find(frame);
    const bool delivered =
        !closed && found != frames.end() && !found->second.destroyed && found->second.document == document;
    // Each message is stored with its document number, so an inbox that outlives a navigation can
    // still be read per document.
    if (delivered) found->second.inbox.emplace_back(document, Json::parse(json));
    rt().record(delivered ? "page_received" : "message_dropped",
                {{"view", number_}, {"frame", frame}, {"document", document}, {"posted", sequence}});
  };
  // Read when the message is posted. Turning the option off later affects new messages only; those
  // already held stay in the list.
  if (rt().configuration.value("hold_messages", false)) {
    held_messages().push_back(deliver);
  } else {
    rt().post("a posted message reaching the page", deliver);
  }
}

// One list for the whole process, shared by all views and kept in posting order. Held deliveries
// carry their own view, frame and document, and make their checks only when they are run.
std::vector<std::function<void()>>& held_messages() {
  static std::vector<std::function<void()>> held;
  return held;
}

}  // namespace webview2_runtime
