/*
 * Plays the WebView2 runtime for tests without a browser engine: COM objects answer the program's
 * calls, and page_command plays the page and the user. create_environment posts an Environment to
 * its handler, which makes a Controller, which owns a child window and a WebView. Events are
 * mostly posted to the Runtime, fired at the program's handlers and then written to its record. A
 * navigation passes through navigate, starting, request_resource, commit and completed, each step
 * checking that it is still the frame's current one. The lists of views, environments and held
 * messages are shared by the whole process.
 */
#include "objects.h"

#include <shlobj.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

namespace webview2_double {

namespace {

Runtime& rt() { return Runtime::get(); }

// The body of an IStream, read to its end (bounded: a response is a test's fixture).
std::string read_stream(IStream* stream) {
  // A null stream is a valid response without content and yields an empty body. A failing Read
  // ends the loop, and what was read until then is returned.
  std::string body;
  if (!stream) return body;
  // The seek to offset 0 is needed because a caller that has just written the stream leaves its
  // position at the end, where the first Read would deliver nothing.
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  // The size is tested before each read, not after it, so short reads can carry the body past 64
  // MiB by at most 4095 bytes: one that stands at the limit minus 1 still takes a full buffer of
  // 4096. A Read that succeeds with 0 bytes marks the end of the stream.
  while (body.size() < 64 * 1024 * 1024 && SUCCEEDED(stream->Read(buffer, sizeof(buffer), &got)) && got > 0) {
    body.append(buffer, got);
  }
  return body;
}

// Getters share this null check for their out pointer. Callers name T where the value has another
// type than the target, as in put<BOOL> with a bool or put<INT64> with a size_t; without it the
// two arguments would deduce different types and the call would not compile.
template <class T>
HRESULT put(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

template <class I>
HRESULT hand_out(I** out, I* object) {
  if (!out) return E_POINTER;
  *out = object;
  if (object) object->AddRef();
  return S_OK;
}

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "null";
  const auto path = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, path);
}

// The filter rule of AddWebResourceRequestedFilter: '*' matches any run of characters, the whole
// URI is matched.
bool wildcard(const std::string& pattern, const std::string& text) {
  // p and t walk the pattern and the text. star holds the position of the latest '*' met, npos
  // while there is none, and mark holds the place in the text from which the pattern behind that
  // star was last tried.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes no characters. Only its place is noted here, and the mismatch branch
      // below lengthens its run when the rest of the pattern does not fit.
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // A mismatch behind a star gives the star one more character and tries again. With "a*c" on
      // "abcc" the star starts at mark 1; 'b' is not 'c', so mark becomes 2. There 'c' fits but
      // the pattern ends before the text does, so mark becomes 3, the last 'c' fits and both end
      // together.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Both sides must be used up. The trailing stars skipped just before need no text, so "ab*"
  // accepts "ab", whereas "abc" leaves 'c' over and is refused.
  return p == pattern.size();
}

// An AllowedOrigins pattern: "The origins are string pattern matched with `*` (matches 0 or more
// characters) and `?` (matches 0 or 1 character) wildcards".
bool origin_matches(std::string_view pattern, std::string_view origin) {
  // The end of the recursion: an exhausted pattern matches only when no origin text is left, so a
  // pattern that is merely a prefix of the origin is refused. An allowed origin must therefore fit
  // from its first character to its last.
  if (pattern.empty()) return origin.empty();
  if (pattern[0] == '*') {
    // Each possible length of the star's run is tried, from nothing up to the whole rest; the
    // comparison is <= so that the run may reach the end. Without that last round a pattern ending
    // in '*' would fail, because only the empty rest satisfies the empty pattern.
    for (size_t skip = 0; skip <= origin.size(); ++skip) {
      if (origin_matches(pattern.substr(1), origin.substr(skip))) return true;
    }
    return false;
  }
  if (pattern[0] == '?') {
    // Tries the zero-character reading first and then the one-character reading, so "a?b" accepts
    // both "ab" and "axb". This is looser than '?' in wildcard(), which consumes exactly one
    // character, and it is why the two matchers cannot be merged.
    return origin_matches(pattern.substr(1), origin) ||
           (!origin.empty() && origin_matches(pattern.substr(1), origin.substr(1)));
  }
  return !origin.empty() && pattern[0] == origin[0] && origin_matches(pattern.substr(1), origin.substr(1));
}

// Whether the engine sends an Origin header with `request`: every method but GET and HEAD, and a
// cross-origin request of the kinds that go in CORS mode. A navigation's own request has none.
bool has_origin_header(const ResourceRequestInfo& request) {
  // Tested before the method, so a navigation that uses POST also counts as having no Origin
  // header and passes refused_by_scheme.
  if (request.navigation) return false;
  if (request.method != "GET" && request.method != "HEAD") return true;
  // A GET or HEAD of another kind, an image for instance, is treated as sent without the header
  // even when it crosses origins, so AllowedOrigins does not apply to it.
  const bool cors_mode = request.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH ||
                         request.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST ||
                         request.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE ||
                         request.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET ||
                         request.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT;
  return cors_mode && request.origin != origin_of(request.url);
}

// ICoreWebView2CustomSchemeRegistration::AllowedOrigins: "The origin of any request (requests that
// have the Origin header) to the custom scheme URI needs to be in this list. No-origin requests
// ... are always allowed." "POST requests always contain an Origin header, therefore
// AllowedOrigins must be set for even for same origin POST requests." "From any opaque origin
// (Origin header is null), no cross-origin requests are allowed." "If the list is empty, no
// cross-origin request to this scheme is allowed." Such a request is refused by the engine: the
// program never hears of it. Returns why, or nothing when the request goes on.
std::optional<std::string> refused_by_scheme(const Environment& environment, const ResourceRequestInfo& request) {
  // The scheme is the text before the first ':'. A URL without a colon is compared whole, because
  // find then returns npos and substr takes everything.
  const std::string scheme = request.url.substr(0, request.url.find(':'));
  for (const auto& registered : environment.schemes) {
    // A scheme that was not registered, or a request without an Origin header, falls through the
    // loop and is allowed. Where a name is registered twice, the first entry decides, since each
    // path below this line returns.
    if (registered.name != scheme || !has_origin_header(request)) continue;
    // This comes before the list is read, so even an AllowedOrigins entry of "*" does not admit an
    // opaque origin.
    if (request.origin == "null") return "an opaque origin's request to a custom scheme";
    for (const auto& allowed : registered.allowed_origins) {
      if (origin_matches(allowed, request.origin)) return std::nullopt;
    }
    return "the origin " + request.origin + " is not in the scheme's AllowedOrigins";
  }
  return std::nullopt;
}

// ---- event arguments ----

class NavigationStartingArgs final : public ICoreWebView2NavigationStartingEventArgs3_Stub, public Object {
 public:
  // One object serves all handlers of an event: for a frame, starting() passes it to the web
  // view's handlers and then to the frame's own. A redirect gets a new object that repeats the
  // navigation's id and has redirected set.
  NavigationStartingArgs(std::string uri, uint64_t id, bool user, bool redirected)
      : Object("ICoreWebView2NavigationStartingEventArgs3"),
        uri_(std::move(uri)),
        id_(id),
        user_(user),
        redirected_(redirected) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "NavigationStartingEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override { return put<BOOL>(out, redirected_); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put<BOOL>(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return put<UINT64>(out, id_); }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* out) override {
    return put(out, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
  }
  // Public because starting() reads it once the handlers have returned. There is no deferral here,
  // so a handler has to set it during the call for it to count.
  BOOL cancel = FALSE;

 private:
  std::string uri_;
  uint64_t id_;
  bool user_, redirected_;
};

// The error page flag is set by commit() for a navigation that failed by itself; an HTTP status of
// 400 or more from a response does not set it.
class ContentLoadingArgs final : public ICoreWebView2ContentLoadingEventArgs_Stub, public Object {
 public:
  ContentLoadingArgs(uint64_t id, bool error_page)
      : Object("ICoreWebView2ContentLoadingEventArgs"), id_(id), error_page_(error_page) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override { return put<BOOL>(out, error_page_); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return put<UINT64>(out, id_); }

 private:
  uint64_t id_;
  bool error_page_;
};

class SourceChangedArgs final : public ICoreWebView2SourceChangedEventArgs_Stub, public Object {
 public:
  explicit SourceChangedArgs(bool new_document)
      : Object("ICoreWebView2SourceChangedEventArgs"), new_document_(new_document) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override { return put<BOOL>(out, new_document_); }

 private:
  bool new_document_;
};

class DomContentLoadedArgs final : public ICoreWebView2DOMContentLoadedEventArgs_Stub, public Object {
 public:
  explicit DomContentLoadedArgs(uint64_t id) : Object("ICoreWebView2DOMContentLoadedEventArgs"), id_(id) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return put<UINT64>(out, id_); }

 private:
  uint64_t id_;
};

class NavigationCompletedArgs final : public ICoreWebView2NavigationCompletedEventArgs2_Stub, public Object {
 public:
  // completed() is the one place that builds these. http is 0 when there is no response to speak
  // of, as for a cancelled navigation or an error page, and holds the response's status otherwise.
  NavigationCompletedArgs(uint64_t id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http)
      : Object("ICoreWebView2NavigationCompletedEventArgs2"),
        id_(id),
        success_(success),
        status_(status),
        http_(http) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return put<BOOL>(out, success_); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return put(out, status_);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return put<UINT64>(out, id_); }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* out) override { return put(out, http_); }

 private:
  uint64_t id_;
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  int http_;
};

class WebMessageArgs final : public ICoreWebView2WebMessageReceivedEventArgs2_Stub, public Object {
 public:
  // The message is held as JSON in either case. string is filled only when the page posted a
  // string, and post_from_page then also passes that string encoded as JSON, so the two getters
  // describe the same message.
  WebMessageArgs(std::string source, std::string json, std::optional<std::string> string)
      : Object("ICoreWebView2WebMessageReceivedEventArgs2"),
        source_(std::move(source)),
        json_(std::move(json)),
        string_(std::move(string)) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    return rt().out_string(out, source_, "WebMessageReceivedEventArgs::Source");
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return rt().out_string(out, json_, "WebMessageReceivedEventArgs::WebMessageAsJson");
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (!out) return E_POINTER;
    // A message that was posted as JSON has no string form. The out pointer is cleared before the
    // failure is returned, so that a caller that frees its variable regardless does not free a
    // stale pointer.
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

class FrameCreatedArgs final : public ICoreWebView2FrameCreatedEventArgs_Stub, public Object {
 public:
  // The frame is borrowed: the constructor takes no reference, and get_Frame gives each caller one
  // of its own. A handler that wants to use the frame after the event has to keep that reference.
  explicit FrameCreatedArgs(Frame* frame) : Object("ICoreWebView2FrameCreatedEventArgs"), frame_(frame) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) override {
    return hand_out<ICoreWebView2Frame>(out, frame_);
  }

 private:
  Frame* frame_;
};

class NewWindowArgs final : public ICoreWebView2NewWindowRequestedEventArgs3_Stub, public Object, public Deferrable {
 public:
  // Deferrable, so the program may take a deferral and set the new window after its handler has
  // returned. The outcome is read in page_command's continuation, not when the handlers return.
  NewWindowArgs(std::string uri, std::string name, bool user)
      : Object("ICoreWebView2NewWindowRequestedEventArgs3"),
        uri_(std::move(uri)),
        name_(std::move(name)),
        user_(user) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "NewWindowRequestedEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    // The new value is referenced before the old one is released. In the other order, setting the
    // same web view twice could drop its last reference between the two steps.
    if (value) value->AddRef();
    if (new_window) new_window->Release();
    new_window = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override { return hand_out(out, new_window); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    return rt().out_string(out, name_, "NewWindowRequestedEventArgs::Name");
  }
  // Holds a counted reference or null. The continuation of the "new_window" command releases it
  // just before the arguments themselves, so the arguments must not be used to reach it
  // afterwards.
  ICoreWebView2* new_window = nullptr;
  BOOL handled = FALSE;

 private:
  std::string uri_, name_;
  bool user_;
};

class ResourceRequest final : public ICoreWebView2WebResourceRequest_Stub, public Object {
 public:
  ResourceRequest(std::string uri, std::string method)
      : Object("ICoreWebView2WebResourceRequest"), uri_(std::move(uri)), method_(std::move(method)) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "WebResourceRequest::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    return rt().out_string(out, method_, "WebResourceRequest::Method");
  }

 private:
  std::string uri_, method_;
};

class ResourceResponse final : public ICoreWebView2WebResourceResponse_Stub, public Object {
 public:
  // Holds plain copies of all parts, the body included, so the response depends on neither the
  // stream nor the strings it was made from. The members are public because request_resource
  // copies them into the record.
  ResourceResponse(std::string body, int status, std::string reason, std::string headers)
      : Object("ICoreWebView2WebResourceResponse"),
        body(std::move(body)),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override { return put(out, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
    status = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override {
    return rt().out_string(out, reason, "WebResourceResponse::ReasonPhrase");
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR value) override {
    reason = narrow(value);
    return S_OK;
  }
  std::string body;
  int status;
  std::string reason, headers;
};

class ResourceRequestedArgs final : public ICoreWebView2WebResourceRequestedEventArgs2_Stub,
                                    public Object,
                                    public Deferrable {
 public:
  // Copies what it needs from info, because with a deferral the arguments stay in use after the
  // caller's request structure is gone. The request object made here is owned by the arguments
  // until finish().
  explicit ResourceRequestedArgs(const ResourceRequestInfo& info)
      : Object("ICoreWebView2WebResourceRequestedEventArgs2"),
        request_(make<ResourceRequest>(info.url, info.method)),
        context_(info.context),
        source_(info.source) {}
  ~ResourceRequestedArgs() override = default;
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return hand_out<ICoreWebView2WebResourceRequest>(out, request_);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return hand_out<ICoreWebView2WebResourceResponse>(out, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // Reference first, release second, as in put_NewWindow: setting the same response again must
    // not destroy it. A null value takes an earlier response back, and the request then goes on
    // unanswered.
    if (value) value->AddRef();
    if (response) response->Release();
    response = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return put(out, context_);
  }
  HRESULT STDMETHODCALLTYPE get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override {
    return put(out, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS(source_));
  }
  // Gives up the references the arguments own. request_resource calls it once, after the response
  // has been copied into the record and before it releases the arguments; a second call would
  // release the same objects again, since the pointers are not cleared.
  void finish() {
    request_->Release();
    if (response) response->Release();
  }
  ICoreWebView2WebResourceResponse* response = nullptr;

 private:
  ResourceRequest* request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  int source_;
};

class DownloadOperation final : public ICoreWebView2DownloadOperation_Stub, public Object {
 public:
  // Starts in progress with nothing received and no path. The "download" command sets the script
  // of the download on the public fields before the program sees the object, and calls run() only
  // once the program has accepted the download.
  DownloadOperation(std::string uri, std::string mime, std::string bytes)
      : Object("ICoreWebView2DownloadOperation"), uri(std::move(uri)), mime(std::move(mime)), bytes(std::move(bytes)) {
    keep();
  }
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri, "DownloadOperation::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* out) override {
    return rt().out_string(out, "", "DownloadOperation::ContentDisposition");
  }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override {
    return rt().out_string(out, mime, "DownloadOperation::MimeType");
  }
  // The full size is known from the start, so an interrupted or stalled download shows a received
  // count below this total. For 17 bytes cut half-way it is 8 of 17.
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* out) override { return put<INT64>(out, bytes.size()); }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* out) override { return put<INT64>(out, received); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return rt().out_string(out, path, "DownloadOperation::ResultFilePath");
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) override { return put(out, state); }
  HRESULT STDMETHODCALLTYPE get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) override {
    return put(out, reason);
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* out) override { return put<BOOL>(out, can_resume); }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    if (HRESULT checked = check("DownloadOperation::Cancel"); FAILED(checked)) return checked;
    // A file that is complete cannot be cancelled any more. The call succeeds and changes neither
    // state nor reason.
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) return S_OK;
    // An interrupted download that is cancelled is over: nothing resumes it any more.
    can_resume = false;
    // The state was already interrupted and stays so; only the reason changes, hence there is a
    // record but no StateChanged event. Clearing can_resume above also stops an automatic resume
    // that is already queued, as its callback tests that flag.
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
      reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
      rt().record("download_state", {{"url", uri}, {"state", int(state)}, {"reason", int(reason)}, {"file", path}});
      return S_OK;
    }
    // For a download in progress the event fires inside this call, before Cancel returns to the
    // program. A completion that run() has queued finds the state changed and does nothing.
    finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() override { return S_OK; }
  // Only an interrupted download whose CanResume is true resumes; the state change comes later.
  HRESULT STDMETHODCALLTYPE Resume() override {
    if (HRESULT checked = check("DownloadOperation::Resume"); FAILED(checked)) return checked;
    // Resuming what already runs is accepted without effect. In particular it does not queue a
    // second run(), which would write to the file again.
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
    // Covers a completed download and one that was cancelled or was never resumable. Both leave
    // the object as it is.
    if (state != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED || !can_resume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    resume("program");
    return S_OK;
  }
  WEBVIEW2_DOUBLE_EVENT(BytesReceivedChanged, ICoreWebView2BytesReceivedChangedEventHandler)
  WEBVIEW2_DOUBLE_EVENT(EstimatedEndTimeChanged, ICoreWebView2EstimatedEndTimeChangedEventHandler)
  WEBVIEW2_DOUBLE_EVENT(StateChanged, ICoreWebView2StateChangedEventHandler)

  // The interruptions the contract says the runtime may resume by itself, from the start.
  static bool restarts_by_itself(int why) {
    // Used twice: run() asks it whether to queue an automatic resume, and resume() asks it whether
    // the received bytes are to be thrown away. A reason added here changes both.
    return why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE ||
           why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH ||
           why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
  }

  // Writes the bytes (from the start, or on from what was received), or up to half of them when an
  // interruption or a stall comes first; then the state changes (a stalled one stays in progress).
  void run() {
    // Both parts are needed: a reason without remaining interruptions completes, which is how a
    // download that was interrupted once finishes on its second run.
    const bool interrupted = interrupt_reason && interruptions > 0;
    // With 10 bytes and one interruption the first run stops at 5. After a resume the second run
    // goes to 10 and writes bytes 5 to 9. The half is rounded down, so a body of one byte is
    // interrupted with nothing received.
    const size_t count = interrupted || stall ? bytes.size() / 2 : bytes.size();
    const bool from_start = received == 0;
    // Starting from 0 empties an existing file; any other start appends to what the earlier run
    // left. The binary mode keeps line feeds from being expanded, which would make the file longer
    // than the received count.
    std::ofstream file(wide(path).c_str(), std::ios::binary | (from_start ? std::ios::trunc : std::ios::app));
    // When a second interruption follows, received already stands at the half and nothing is
    // written. The comparison also keeps the subtraction of the two unsigned sizes from wrapping
    // round.
    if (size_t(received) < count) file.write(bytes.data() + received, std::streamsize(count - received));
    file.close();
    received = int64_t(count);
    rt().post("BytesReceivedChanged", [this] { on_BytesReceivedChanged.fire("BytesReceivedChanged", this, nullptr); });
    // A stall by itself leaves the download in progress for good: no further event is queued. When
    // an interruption is scripted too it comes first, and the stall takes effect in the run after
    // the last one.
    if (stall && !interrupted) return;
    if (interrupted) {
      --interruptions;
      // The reason is copied into the callback, so it is the one in force when this run ended,
      // whatever the field holds by the time the callback comes.
      rt().post("StateChanged", [this, why = *interrupt_reason] {
        // The program may have called Cancel between the bytes event and this one. The state is
        // then interrupted already, and a second StateChanged would be wrong.
        if (state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
        finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON(why));
        // What the runtime resumes by itself, while it still does ("download_auto_resumes").
        if (can_resume && restarts_by_itself(why) && auto_resumes > 0) {
          --auto_resumes;
          // The resume is queued rather than done at once, so the program's handlers see the
          // interrupted state first. In the meantime the program may have cancelled, which clears
          // can_resume, or resumed by itself, which leaves the interrupted state; the test covers
          // both.
          rt().post("StateChanged", [this] {
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED && can_resume) resume("runtime");
          });
        }
      });
    } else {
      rt().post("StateChanged", [this] {
        // The same guard as for an interruption: a cancellation that got in first stands. The
        // braces give a value-initialised reason, the one that means no interruption.
        if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) finish(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED, {});
      });
    }
  }
  // Back in progress: an interruption of the kinds the runtime restarts begins again from 0.
  void resume(const char* by) {
    // Has to look at the reason before it is reset two lines below. For a reason of the restarting
    // kinds the next run truncates the file; for others received stays and the next run appends.
    if (restarts_by_itself(reason)) received = 0;
    state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    rt().record("download_resumed", {{"url", uri}, {"by", by}, {"received", received}});
    // State and record change at once, but the event and the next run wait for their turn. A
    // Resume made inside a StateChanged handler therefore does not start a nested event.
    rt().post("StateChanged", [this] {
      // A Cancel that came after the resume has moved the state on and fired its own event, so
      // neither the event nor the run follows.
      if (state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
      on_StateChanged.fire("StateChanged", this, nullptr);
      run();
    });
  }
  // State and reason are set before the event fires, because the handler gets no arguments and has
  // to read both from the operation.
  void finish(COREWEBVIEW2_DOWNLOAD_STATE now, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why) {
    state = now;
    reason = why;
    rt().record("download_state", {{"url", uri}, {"state", int(now)}, {"reason", int(why)}, {"file", path}});
    on_StateChanged.fire("StateChanged", this, nullptr);
  }

  // path stays empty until the program has let the download start; the "download" command then
  // copies the path from the event arguments, including a change the program made.
  std::string uri, mime, bytes, path;
  int64_t received = 0;
  bool can_resume = false;
  // Holds the scripted interruption, and stays empty for a download that completes at once. It is
  // separate from reason, which is what the program can read and which changes with the state.
  std::optional<int> interrupt_reason;
  int interruptions = 0;  // how often it is interrupted before it completes
  int auto_resumes = 0;   // how often the runtime still resumes it by itself
  bool stall = false;     // stops half-way and stays in progress
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
};

class DownloadStartingArgs final : public ICoreWebView2DownloadStartingEventArgs_Stub,
                                   public Object,
                                   public Deferrable {
 public:
  // path is the suggested target, made of the Downloads folder and the file name. The program may
  // replace it through put_ResultFilePath, and the operation learns the final one only after the
  // deferral.
  DownloadStartingArgs(DownloadOperation* operation, std::string path)
      : Object("ICoreWebView2DownloadStartingEventArgs"), operation_(operation), path(std::move(path)) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    return hand_out<ICoreWebView2DownloadOperation>(out, operation_);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return rt().out_string(out, path, "DownloadStartingEventArgs::ResultFilePath");
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    // A null path is refused and leaves the suggested one in place, so a download that is not
    // cancelled still has a target.
    if (!value) return E_INVALIDARG;
    path = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  BOOL cancel = FALSE, handled = FALSE;

 private:
  // Borrowed from the "download" command, which holds a reference until its continuation has
  // released these arguments.
  DownloadOperation* operation_;

 public:
  std::string path;
};

class PermissionArgs final : public ICoreWebView2PermissionRequestedEventArgs3_Stub, public Object, public Deferrable {
 public:
  // kind is kept as the number the test sent and is cast only in the getter, so a test can also
  // send a kind without a named constant.
  PermissionArgs(std::string uri, int kind, bool user)
      : Object("ICoreWebView2PermissionRequestedEventArgs3"), uri_(std::move(uri)), kind_(kind), user_(user) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "PermissionRequestedEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    return put(out, COREWEBVIEW2_PERMISSION_KIND(kind_));
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override { return put(out, state); }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* out) override { return put(out, saves); }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
    saves = value;
    return S_OK;
  }
  // Stays at the default unless the program decides, and the record then says that the runtime
  // asks the user. A decision can be made after the handler returned if a deferral was taken.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  // handled also controls the route of the event: when a frame's handler sets it, the web view's
  // own PermissionRequested is not fired.
  BOOL handled = FALSE, saves = TRUE;

 private:
  std::string uri_;
  int kind_;
  bool user_;
};

// A default item of the engine's context menu. "Gets the unlocalized name for the
// `ContextMenuItem` ... the English label of the menu item in lower camel case. For example, the
// "Save as" menu item will be "saveAs"."
class ContextMenuItem final : public ICoreWebView2ContextMenuItem_Stub, public Object {
 public:
  ContextMenuItem(std::string name, int command)
      : Object("ICoreWebView2ContextMenuItem"), name_(std::move(name)), command_(command) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
    return rt().out_string(out, name_, "ContextMenuItem::Name");
  }
  HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* out) override {
    // The label is the item's unlocalised name once more. A test can therefore tell items apart by
    // either getter, but cannot learn from it how a label is written.
    return rt().out_string(out, name_, "ContextMenuItem::Label");
  }
  HRESULT STDMETHODCALLTYPE get_CommandId(INT32* out) override { return put<INT32>(out, command_); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) override {
    return put(out, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND);
  }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(BOOL* out) override { return put<BOOL>(out, TRUE); }
  HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* out) override { return put<BOOL>(out, FALSE); }
  // "If the kind is not submenu, will return null."
  HRESULT STDMETHODCALLTYPE get_Children(ICoreWebView2ContextMenuItemCollection** out) override {
    return hand_out<ICoreWebView2ContextMenuItemCollection>(out, nullptr);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int command_;
};

// "Represents a collection of `ContextMenuItem` objects. Used to get, remove and add
// `ContextMenuItem` objects at the specified index."
class ContextMenuItems final : public ICoreWebView2ContextMenuItemCollection_Stub, public Object {
 public:
  // Command ids count from 1 because the size is read before the item is added: "copy" and
  // "inspectElement" get 1 and 2. An item keeps its id when others are removed, so after the
  // removal of index 0 the item at index 0 has command id 2.
  explicit ContextMenuItems(const std::vector<std::string>& names) : Object("ICoreWebView2ContextMenuItemCollection") {
    for (const std::string& name : names) items_.push_back(make<ContextMenuItem>(name, int(items_.size()) + 1));
  }
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override { return put<UINT32>(out, UINT32(items_.size())); }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** out) override {
    if (index >= items_.size()) return E_INVALIDARG;
    return hand_out<ICoreWebView2ContextMenuItem>(out, items_[index]);
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (index >= items_.size()) return E_INVALIDARG;
    // The collection's own reference is given up before the slot goes. Items behind it move down
    // by one, so a program that removes in a loop has to go backwards or keep its index after a
    // removal.
    items_[index]->Release();
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  // The runtime's references go once the menu is done with (objects outlive them for the report).
  void let_go() {
    // The exchange empties the list before the first release, so the collection counts zero items
    // while they are let go. The last line then gives up the reference the event arguments had to
    // the collection, which is why nothing may use it through them afterwards.
    for (ContextMenuItem* item : std::exchange(items_, {})) item->Release();
    Release();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const ContextMenuItem* item : items_) names.push_back(item->name());
    return names;
  }

 private:
  std::vector<ContextMenuItem*> items_;
};

// "Event args for the `ContextMenuRequested` event. Will contain ... a collection of all of the
// default context menu items that the WebView would show."
class ContextMenuArgs final : public ICoreWebView2ContextMenuRequestedEventArgs_Stub, public Object, public Deferrable {
 public:
  // Builds a fresh collection for each menu, so removals by the program do not carry over to the
  // next menu.
  explicit ContextMenuArgs(const std::vector<std::string>& names)
      : Object("ICoreWebView2ContextMenuRequestedEventArgs"), items(make<ContextMenuItems>(names)) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    return hand_out<ICoreWebView2ContextMenuItemCollection>(out, items);
  }
  // "The default value is -1 which means that no selection occurred."
  HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* out) override { return put<INT32>(out, selected); }
  HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32 value) override {
    selected = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  // Public because the continuation of "context_menu" reads the names that are left and then calls
  // let_go(). The arguments do not release it themselves.
  ContextMenuItems* items;
  INT32 selected = -1;
  BOOL handled = FALSE;
};

class ProcessFailedArgs final : public ICoreWebView2ProcessFailedEventArgs3_Stub, public Object {
 public:
  // Only the kind is scripted. The reason is reported as a crash and the exit code as 1 for each
  // kind, so a program that tells failures apart has to do it by kind here.
  explicit ProcessFailedArgs(int kind) : Object("ICoreWebView2ProcessFailedEventArgs3"), kind_(kind) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return put(out, COREWEBVIEW2_PROCESS_FAILED_KIND(kind_));
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* out) override {
    return put(out, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* out) override { return put(out, 1); }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* out) override {
    return rt().out_string(out, "", "ProcessFailedEventArgs::ProcessDescription");
  }

 private:
  int kind_;
};

class ExternalSchemeArgs final : public ICoreWebView2LaunchingExternalUriSchemeEventArgs_Stub,
                                 public Object,
                                 public Deferrable {
 public:
  // The origin is passed in rather than derived from the URI, since it belongs to the frame that
  // asked for the launch and not to the address being launched.
  ExternalSchemeArgs(std::string uri, std::string origin, bool user)
      : Object("ICoreWebView2LaunchingExternalUriSchemeEventArgs"),
        uri_(std::move(uri)),
        origin_(std::move(origin)),
        user_(user) {}
  WEBVIEW2_DOUBLE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri_, "LaunchingExternalUriSchemeEventArgs::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* out) override {
    return rt().out_string(out, origin_, "LaunchingExternalUriSchemeEventArgs::InitiatingOrigin");
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override { return put<BOOL>(out, user_); }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  BOOL cancel = FALSE;

 private:
  std::string uri_, origin_;
  bool user_;
};

// Fires `fire` with `args` held for the call, then lets the runtime go on.
template <class Args>
void with_args(Args* args, const std::function<void(Args*)>& fire) {
  fire(args);
  args->Release();
}

}  // namespace

// ---- deferrals ----

HRESULT Deferrable::defer(ICoreWebView2Deferral** out) {
  // Each deferral adds one to the count of open ones, and the event goes on only when all are
  // completed. The Deferral refers back to this object, so the event arguments must live until the
  // last Complete, which is why their release is part of the continuation.
  if (!out) return E_POINTER;
  ++pending_;
  *out = make<Deferral>(this);
  return S_OK;
}

// Called once, right after the handlers were fired. If no deferral is open the continuation runs
// here, before after() returns; otherwise it is stored for complete_one(). A deferral that was
// taken and completed within the handler leaves the count at 0 and takes the direct path.
void Deferrable::after(std::function<void()> then) {
  fired_ = true;
  if (pending_ == 0) {
    then();
  } else {
    then_ = std::move(then);
  }
}

void Deferrable::complete_one() {
  // fired_ tells a completion inside the handler from a later one. Inside, the count may reach 0
  // while other handlers are still to run, and after() picks the event up. With two deferrals
  // completed later, the first brings the count to 1 and only the second starts the continuation.
  if (--pending_ == 0 && fired_ && then_) {
    // The function is taken out first, so it runs once even if the count should return to 0. It is
    // posted, not called, so that the program's Complete call returns before the runtime goes on.
    auto then = std::move(then_);
    then_ = nullptr;
    rt().post("a deferred event's continuation", std::move(then));
  }
}

HRESULT Deferral::Complete() {
  if (HRESULT checked = check("ICoreWebView2Deferral::Complete"); FAILED(checked)) return checked;
  // A second Complete must not lower the owner's count again: with another deferral still open
  // that would let the event go on too early. It is reported as an error of the program and
  // refused.
  if (completed_) {
    rt().error("Deferral::Complete called twice on " + label());
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  // Set before the owner is told, so the deferral already counts as used whatever the owner does
  // next.
  completed_ = true;
  owner_->complete_one();
  return S_OK;
}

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

// The name serves twice: it goes to check() and is the key in the table of values. A name that is
// missing from the table reads as false, so a new setting needs an entry there for its default to
// be true.
HRESULT Settings::get_flag(const char* name, BOOL* value) {
  if (HRESULT checked = check(name); FAILED(checked)) return checked;
  return put<BOOL>(value, values_.value(name, false));
}

HRESULT Settings::put_flag(const char* name, BOOL value) {
  if (HRESULT checked = check(name); FAILED(checked)) return checked;
  // Win32 code may pass any nonzero BOOL for true. Storing a real boolean makes a value of 5 read
  // back as TRUE, that is 1, and keeps the record uniform. The record is written even when the
  // value does not change.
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
  // Null is refused before the old value is touched. An empty string, in contrast, is stored as
  // given.
  if (!value) return E_INVALIDARG;
  values_["UserAgent"] = narrow(value);
  rt().record("setting", {{"name", "UserAgent"}, {"value", narrow(value)}});
  return S_OK;
}

// ---- environment ----

std::vector<WebView*>& views() {
  // The position in this list is the view's identity: view n stands at index n - 1, which
  // CreateCoreWebView2Controller and view_of both count on. Closed views keep their place;
  // removing one would shift the numbers of those behind it.
  static std::vector<WebView*> list;
  return list;
}

std::vector<Environment*>& environments() {
  // Environments are added when they are handed to the program. A function-local static is built
  // on first use, so the list is ready however early it is asked for.
  static std::vector<Environment*> list;
  return list;
}

namespace {
// A scripted failure: {"hresult": "0x80070002", "mode": "sync"|"async"|"never"}.
struct Failure {
  // The defaults describe an asynchronous completion. scripted_failure overwrites both fields, so
  // S_OK here is not a result that a scripted failure would report by omission.
  HRESULT result = S_OK;
  std::string mode = "async";
};

std::optional<Failure> scripted_failure(const char* step) {
  auto entry = rt().configuration.find(step);
  // A step that is not listed, or whose entry is not an object, runs normally. An empty object is
  // enough to make it fail, with the defaults below.
  if (entry == rt().configuration.end() || !entry->is_object()) return std::nullopt;
  Failure failure;
  // The text is read as base 16, which also accepts the "0x" prefix. It goes through an unsigned
  // conversion because failure codes have the top bit set and lie outside the range of a signed
  // 32-bit number. Without an entry the code is E_FAIL.
  failure.result = HRESULT(std::stoul(entry->value("hresult", "0x80004005"), nullptr, 16));
  failure.mode = entry->value("mode", "async");
  return failure;
}
}  // namespace

HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& runtime = rt();
  // WebView2 needs a single-threaded apartment with a message loop, so the same demand is made
  // here: a thread without COM and one in another kind of apartment get distinct errors. These
  // checks come first, before anything is recorded or referenced.
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
  if (apartment == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  if (SUCCEEDED(apartment) && type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
  if (!handler) return E_POINTER;
  // The runtime belongs to the thread of the first call. Another thread is refused here, before
  // its options are read, and the attempt is noted as an error for the test to find.
  if (!runtime.start_on_this_thread()) {
    runtime.error("CreateCoreWebView2EnvironmentWithOptions called on a second thread");
    return RPC_E_WRONG_THREAD;
  }

  Json fields{{"browser_folder", narrow(browser_folder)}, {"user_data_folder", narrow(user_data_folder)}};
  std::vector<Environment::Scheme> registered;
  // Options are optional. Without them no scheme is registered, and refused_by_scheme then lets
  // each request pass.
  if (options) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&value))) {
      fields["target_version"] = narrow(value);
      runtime.take_string(value, "EnvironmentOptions::TargetCompatibleBrowserVersion");
    }
    // Custom schemes live on a later interface of the options object. An object that does not know
    // it is accepted and simply registers none; the record then has no "schemes" field, which
    // differs from an empty list.
    ICoreWebView2EnvironmentOptions4* with_schemes = nullptr;
    if (SUCCEEDED(
            options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4, reinterpret_cast<void**>(&with_schemes)))) {
      UINT32 count = 0;
      ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
      Json list = Json::array();
      // The callee hands over the array and one reference to each registration. The loop copies
      // the data out, releases each element, and the array's memory is freed last, since the loop
      // still reads from it.
      if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &schemes))) {
        for (UINT32 i = 0; i < count; ++i) {
          LPWSTR name = nullptr;
          BOOL secure = FALSE, authority = FALSE;
          schemes[i]->get_SchemeName(&name);
          schemes[i]->get_TreatAsSecure(&secure);
          schemes[i]->get_HasAuthorityComponent(&authority);
          // The name is copied before the string is given to take_string. The copy is what the
          // environment keeps, so nothing in it points into the program's memory.
          Environment::Scheme scheme{narrow(name), {}};
          runtime.take_string(name, "CustomSchemeRegistration::SchemeName");
          // "The returned strings and the array itself must be deallocated with CoTaskMemFree."
          UINT32 origin_count = 0;
          LPWSTR* origins = nullptr;
          if (SUCCEEDED(schemes[i]->GetAllowedOrigins(&origin_count, &origins))) {
            for (UINT32 o = 0; o < origin_count; ++o) {
              scheme.allowed_origins.push_back(narrow(origins[o]));
              runtime.take_string(origins[o], "CustomSchemeRegistration::AllowedOrigins");
            }
            CoTaskMemFree(origins);
          }
          list.push_back({{"scheme", scheme.name},
                          {"secure", bool(secure)},
                          {"authority", bool(authority)},
                          {"allowed_origins", scheme.allowed_origins}});
          // Moved only after the record entry above has read the name and the origins, since both
          // are gone from scheme afterwards.
          registered.push_back(std::move(scheme));
          schemes[i]->Release();
        }
        CoTaskMemFree(schemes);
      }
      with_schemes->Release();
      fields["schemes"] = list;
    }
  }
  runtime.record("environment", fields);

  auto failure = scripted_failure("fail_environment");
  // A synchronous failure is the return value alone. The handler has not been referenced yet and
  // is not called, so the program gets one report and not two. The record of the call exists in
  // this case too.
  if (failure && failure->mode == "sync") return failure->result;
  // The callback comes after this function has returned, when the program may have dropped its own
  // reference. The callback releases this one after the Invoke.
  handler->AddRef();
  if (failure && failure->mode == "never") {
    runtime.record("withheld_by_script", {{"callback", "CreateCoreWebView2EnvironmentCompleted"}});
    return S_OK;  // the handler's reference stays: the runtime never completes
  }
  const std::string folder = narrow(user_data_folder);
  const HRESULT outcome = failure ? failure->result : S_OK;
  // The callback holds its own copies of the folder and the schemes, because the caller's pointers
  // need not be valid any more when it runs.
  runtime.post("CreateCoreWebView2EnvironmentCompleted", [handler, outcome, folder, registered] {
    Environment* environment = FAILED(outcome) ? nullptr : make<Environment>(folder);
    if (environment) {
      // The schemes are in place before the handler sees the environment, so a request made by its
      // first web view is already judged by them. On failure there is no environment, and the
      // handler gets the error code with a null pointer.
      environment->schemes = registered;
      environments().push_back(environment);
    }
    rt().call_handler("CreateCoreWebView2EnvironmentCompleted", [&] { return handler->Invoke(outcome, environment); });
    handler->Release();
    // Gives up the runtime's own reference. The program has to take one inside its handler if it
    // wants to go on using the environment.
    if (environment) environment->Release();
  });
  return S_OK;
}

Environment::Environment(std::string user_data_folder)
    : Object("ICoreWebView2Environment15"), user_data_folder_(std::move(user_data_folder)) {
  keep();
}

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (HRESULT checked = check("CreateCoreWebView2Controller"); FAILED(checked)) return checked;
  if (!handler) return E_POINTER;
  // A handle that no longer names a window is refused at once. The window can also vanish later,
  // so the callback tests it once more.
  if (!parent || !IsWindow(parent)) return E_INVALIDARG;
  // Set when a "process_failed" command ends the browser process. The program has to create a new
  // environment; this one accepts no further controllers.
  if (failed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  auto failure = scripted_failure("fail_controller");
  if (failure && failure->mode == "sync") return failure->result;
  rt().record("controller_requested", {{"parent", uint64_t(uintptr_t(parent))}});
  // Balanced by the Release in the callback. In the "never" mode no callback is queued and the
  // reference remains.
  handler->AddRef();
  if (failure && failure->mode == "never") {
    rt().record("withheld_by_script", {{"callback", "CreateCoreWebView2ControllerCompleted"}});
    return S_OK;
  }
  const HRESULT scripted = failure ? failure->result : S_OK;
  AddRef();  // the environment lives while one of its controllers is being created
  rt().post("CreateCoreWebView2ControllerCompleted", [this, handler, parent, scripted] {
    HRESULT outcome = scripted;
    // The parent went away while the controller was being created.
    if (SUCCEEDED(outcome) && !IsWindow(parent)) outcome = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    Controller* controller = nullptr;
    if (SUCCEEDED(outcome)) {
      // The number is the size of the list plus one, so the view that is added next stands at
      // index number - 1. Nothing may be added to the list between these two statements. With two
      // views present, the third gets number 3 and index 2.
      controller = make<Controller>(this, parent, int(views().size()) + 1);
      views().push_back(controller->webview);
    }
    // Recorded before the handler runs, so what the handler does to the new view comes later in
    // the record. A failed creation shows view 0, which no view has.
    rt().record("controller_created",
                {{"hresult", hex(outcome)}, {"view", controller ? controller->webview->number() : 0}});
    rt().call_handler("CreateCoreWebView2ControllerCompleted", [&] { return handler->Invoke(outcome, controller); });
    handler->Release();
    if (controller) controller->Release();
    // Drops the reference taken before posting. It is the last statement because the object may
    // not be touched after it.
    Release();
  });
  return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** out) {
  if (HRESULT checked = check("CreateWebResourceResponse"); FAILED(checked)) return checked;
  if (!out) return E_POINTER;
  *out = make<ResourceResponse>(read_stream(content), status, narrow(reason), narrow(headers));
  return S_OK;
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* value) {
  if (HRESULT checked = check("get_BrowserVersionString"); FAILED(checked)) return checked;
  return rt().out_string(value, "130.0.2849.80", "Environment::BrowserVersionString");
}

HRESULT Environment::get_UserDataFolder(LPWSTR* value) {
  if (HRESULT checked = check("get_UserDataFolder"); FAILED(checked)) return checked;
  return rt().out_string(value, user_data_folder_, "Environment::UserDataFolder");
}

HRESULT Environment::add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                    EventRegistrationToken* token) {
  if (HRESULT checked = check("add_NewBrowserVersionAvailable"); FAILED(checked)) return checked;
  return new_version.add(handler, token);
}
HRESULT Environment::remove_NewBrowserVersionAvailable(EventRegistrationToken token) {
  return new_version.remove(token);
}
HRESULT Environment::add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                                              EventRegistrationToken* token) {
  if (HRESULT checked = check("add_BrowserProcessExited"); FAILED(checked)) return checked;
  return browser_exited.add(handler, token);
}
HRESULT Environment::remove_BrowserProcessExited(EventRegistrationToken token) { return browser_exited.remove(token); }

// ---- controller ----

namespace {
LRESULT CALLBACK content_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}
}  // namespace

Controller::Controller(Environment* environment, HWND parent_window, int number)
    : Object("ICoreWebView2Controller4"), parent(parent_window) {
  keep();
  // A window class can be registered once per process under its name, so later controllers reuse
  // it. The flag takes the result of the registration, so one that failed is tried again by the
  // next controller.
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    type.lpfnWndProc = content_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = L"VorlaWebView2DoubleContent";
    registered = RegisterClassExW(&type) != 0;
  }
  // Created with no size, so nothing shows until the program calls put_Bounds. The result may be
  // null when the creation fails, which is why the methods below test child before they use it.
  child = CreateWindowExW(0, L"VorlaWebView2DoubleContent", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  webview = new WebView(environment, this, number);
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (HRESULT checked = check("get_CoreWebView2"); FAILED(checked)) return checked;
  // After Close the call still succeeds, but it hands out null, so the program has to test the
  // pointer and not only the result.
  if (closed) return put<ICoreWebView2*>(out, nullptr);
  return hand_out<ICoreWebView2>(out, webview);
}
HRESULT Controller::get_IsVisible(BOOL* out) { return put(out, visible); }
HRESULT Controller::put_IsVisible(BOOL value) {
  if (HRESULT checked = check("put_IsVisible"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  visible = value;
  // SW_SHOWNA shows the window without activating it, so making a view visible does not take the
  // focus; MoveFocus is there for that.
  if (child) ShowWindow(child, value ? SW_SHOWNA : SW_HIDE);
  rt().record("visible", {{"view", webview->number()}, {"visible", value != FALSE}});
  return S_OK;
}
HRESULT Controller::get_Bounds(RECT* out) { return put(out, bounds); }
HRESULT Controller::put_Bounds(RECT value) {
  if (HRESULT checked = check("put_Bounds"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  bounds = value;
  if (child) {
    // A RECT holds edges while MoveWindow takes a width and a height: {10, 20, 110, 70} becomes
    // position 10, 20 with size 100 by 50. The record keeps the edges as the program gave them.
    MoveWindow(child, value.left, value.top, value.right - value.left, value.bottom - value.top, FALSE);
  }
  rt().record("bounds", {{"view", webview->number()}, {"bounds", {value.left, value.top, value.right, value.bottom}}});
  return S_OK;
}
HRESULT Controller::get_ParentWindow(HWND* out) { return put(out, parent); }
HRESULT Controller::put_ParentWindow(HWND value) {
  if (HRESULT checked = check("put_ParentWindow"); FAILED(checked)) return checked;
  parent = value;
  if (child) SetParent(child, value);
  return S_OK;
}
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (HRESULT checked = check("MoveFocus"); FAILED(checked)) return checked;
  if (closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (child) SetFocus(child);
  rt().record("focus", {{"view", webview->number()}, {"reason", int(reason)}});
  return S_OK;
}
HRESULT Controller::NotifyParentWindowPositionChanged() {
  if (HRESULT checked = check("NotifyParentWindowPositionChanged"); FAILED(checked)) return checked;
  return closed ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK;
}
HRESULT Controller::Close() {
  if (HRESULT checked = check("Close"); FAILED(checked)) return checked;
  // Closing twice is allowed and has no second effect; in particular there is only one "closed"
  // entry in the record.
  if (closed) return S_OK;
  closed = true;
  // The web view loses its handlers before the window goes, so the destruction of the window
  // cannot lead to an event in the program.
  webview->close();
  on_ZoomFactorChanged.clear();
  on_MoveFocusRequested.clear();
  on_GotFocus.clear();
  on_LostFocus.clear();
  on_AcceleratorKeyPressed.clear();
  // The window is destroyed with its parent, and a program often closes the controller after that.
  // IsWindow keeps a handle that has already gone from being destroyed again.
  if (child && IsWindow(child)) DestroyWindow(child);
  child = nullptr;
  rt().record("closed", {{"view", webview->number()}});
  return S_OK;
}
HRESULT Controller::get_ZoomFactor(double* out) { return put(out, zoom_); }
HRESULT Controller::put_ZoomFactor(double value) {
  zoom_ = value;
  return S_OK;
}
HRESULT Controller::put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) {
  background_ = value;
  return S_OK;
}
HRESULT Controller::get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* out) { return put(out, background_); }

// ---- frames ----

HRESULT Frame::get_Name(LPWSTR* out) {
  if (HRESULT checked = check("Frame::get_Name"); FAILED(checked)) return checked;
  // The frame object holds only its number and looks its node up on each call. A destroyed frame's
  // node is marked and not erased, so a program that kept the object can still ask for the name
  // and get IsDestroyed answered with TRUE.
  auto& node = webview_->frames[number_];
  return rt().out_string(out, node.name, "Frame::Name");
}
HRESULT Frame::IsDestroyed(BOOL* out) {
  if (HRESULT checked = check("Frame::IsDestroyed"); FAILED(checked)) return checked;
  return put<BOOL>(out, webview_->frames[number_].destroyed);
}
HRESULT Frame::PostWebMessageAsJson(LPCWSTR json) {
  if (HRESULT checked = check("Frame::PostWebMessageAsJson"); FAILED(checked)) return checked;
  if (webview_->frames[number_].destroyed || webview_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!json) return E_INVALIDARG;
  // The third argument turns exceptions off, so malformed text gives a discarded value that
  // becomes E_INVALIDARG. The parsed value serves only as a test; the program's own text is what
  // is posted.
  auto parsed = Json::parse(narrow(json), nullptr, false);
  if (parsed.is_discarded()) return E_INVALIDARG;
  webview_->post_to_page(number_, narrow(json), "Frame::PostWebMessageAsJson");
  return S_OK;
}
HRESULT Frame::PostWebMessageAsString(LPCWSTR text) {
  if (HRESULT checked = check("Frame::PostWebMessageAsString"); FAILED(checked)) return checked;
  if (webview_->frames[number_].destroyed || webview_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The text is wrapped as a JSON string, with quotes and escapes, since post_to_page and the
  // inbox work with JSON only: hi travels as "hi" in quotes.
  webview_->post_to_page(number_, Json(narrow(text)).dump(), "Frame::PostWebMessageAsString");
  return S_OK;
}
HRESULT Frame::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (HRESULT checked = check("Frame::ExecuteScript"); FAILED(checked)) return checked;
  // A frame's script is recorded at once. It does not wait for a navigation in progress as one run
  // in the top frame does.
  rt().record("execute_script", {{"view", webview_->number()}, {"frame", number_}, {"script", narrow(script)}});
  if (handler) {
    handler->AddRef();
    rt().post("ExecuteScriptCompleted", [handler] {
      rt().call_handler("ExecuteScriptCompleted", [&] { return handler->Invoke(S_OK, L"null"); });
      handler->Release();
    });
  }
  return S_OK;
}
HRESULT Frame::get_FrameId(UINT32* out) { return put(out, UINT32(number_)); }
// Called by the web view's close() and after the frame's Destroyed event. A new event of this
// class has to be added here, or its handlers would stay registered beyond that point.
void Frame::clear_handlers() {
  on_NameChanged.clear();
  on_Destroyed.clear();
  on_NavigationStarting.clear();
  on_ContentLoading.clear();
  on_NavigationCompleted.clear();
  on_DOMContentLoaded.clear();
  on_WebMessageReceived.clear();
  on_PermissionRequested.clear();
  on_FrameCreated.clear();
}

// ---- the web view ----

WebView::WebView(Environment* environment, Controller* controller, int number)
    : Object("ICoreWebView2_28"), environment_(environment), controller_(controller), number_(number) {
  keep();
  settings = new Settings();
  // Frame 0 is the top frame and exists from the start, with no URL and document 0. Much of the
  // class reads frames[0] directly and relies on this entry; frames made later get other numbers.
  frames[0] = FrameNode{};
}

// The first step of most methods of the web view. check() may refuse the call for reasons of its
// own, and its result has priority over the error for a closed view.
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

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (HRESULT checked = usable("Navigate"); FAILED(checked)) return checked;
  const std::string url = narrow(uri);
  if (url.find(':') == std::string::npos) return E_INVALIDARG;  // not an absolute URI
  rt().record("navigate_called", {{"view", number_}, {"url", url}});
  // The call returns before anything has happened to the frame: the empty options mean no
  // redirects, status 200 and no error, and the first event is only queued. get_Source gives the
  // old address until the new document commits.
  navigate(0, url, Json::object());
  return S_OK;
}

HRESULT WebView::NavigateToString(LPCWSTR html) {
  if (HRESULT checked = usable("NavigateToString"); FAILED(checked)) return checked;
  rt().record("navigate_to_string", {{"view", number_}, {"html", narrow(html)}});
  // The HTML appears only in the record. The navigation itself is an ordinary one to about:blank,
  // with the full run of events.
  navigate(0, "about:blank", Json::object());
  return S_OK;
}

HRESULT WebView::Reload() {
  if (HRESULT checked = usable("Reload"); FAILED(checked)) return checked;
  // A reload is a full navigation with a new id and a new document number, so messages posted to
  // the old document are dropped just as with another address.
  navigate(0, frames[0].url.empty() ? "about:blank" : frames[0].url, Json::object());
  return S_OK;
}

HRESULT WebView::Stop() { return usable("Stop"); }

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (HRESULT checked = usable("AddScriptToExecuteOnDocumentCreated"); FAILED(checked)) return checked;
  if (!script) return E_INVALIDARG;
  // Ids are the texts "1", "2" and so on, counted for each view and not reused after a removal.
  // The completion handler gets the same text, which RemoveScriptToExecuteOnDocumentCreated
  // expects back.
  const std::wstring id = std::to_wstring(++script_ids_);
  scripts.emplace_back(id, narrow(script));
  rt().record("script_added", {{"view", number_}, {"id", narrow(id.c_str())}, {"length", wcslen(script)}});
  if (handler) {
    handler->AddRef();
    rt().post("AddScriptToExecuteOnDocumentCreatedCompleted", [handler, id] {
      rt().call_handler("AddScriptToExecuteOnDocumentCreatedCompleted",
                        [&] { return handler->Invoke(S_OK, id.c_str()); });
      handler->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  if (HRESULT checked = usable("RemoveScriptToExecuteOnDocumentCreated"); FAILED(checked)) return checked;
  // A null or unknown id matches no entry, and the call still succeeds. Documents that have
  // already been committed keep their list in the record.
  std::erase_if(scripts, [&](const auto& entry) { return id && entry.first == id; });
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (HRESULT checked = usable("ExecuteScript"); FAILED(checked)) return checked;
  // "If the method is run after the `NavigationStarting` event during a navigation, the script runs
  // in the new document when loading it"; otherwise in the current one (the initial about:blank
  // before any navigation).
  if (const uint64_t navigation = frames[0].navigating; navigation != 0) {
    // Filed under the navigation's id and taken out by completed(), whichever way that navigation
    // ends. The id is set in starting() before the handlers fire, so a script run from a
    // NavigationStarting handler already waits here, while one run directly after Navigate() goes
    // to the current document.
    awaiting_document_[navigation].push_back(narrow(script));
  } else {
    record_script(narrow(script));
  }
  if (handler) {
    handler->AddRef();
    // No engine: every script's result is null.
    rt().post("ExecuteScriptCompleted", [handler] {
      rt().call_handler("ExecuteScriptCompleted", [&] { return handler->Invoke(S_OK, L"null"); });
      handler->Release();
    });
  }
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
  if (HRESULT checked = usable("PostWebMessageAsJson"); FAILED(checked)) return checked;
  // Null and malformed text give the same error, and nothing is recorded for them. The test for
  // null has to come first, as the text is read by the parser next.
  if (!json || Json::parse(narrow(json), nullptr, false).is_discarded()) return E_INVALIDARG;
  post_to_page(0, narrow(json), "ICoreWebView2::PostWebMessageAsJson");
  return S_OK;
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  if (HRESULT checked = usable("PostWebMessageAsString"); FAILED(checked)) return checked;
  post_to_page(0, Json(narrow(text)).dump(), "ICoreWebView2::PostWebMessageAsString");
  return S_OK;
}

// The deprecated filter: main frame and same-origin iframes only (see request_resource).
HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  // The last argument marks the filter as the older kind, which request_resource judges by source
  // and by the frame's origin instead of by the bit mask.
  return add_filter(uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, true);
}

HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  return remove_filter(uri, context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT, true);
}

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
  // "API returns `E_INVALIDARG` if `requestSourceKinds` equals to zero."
  if (sources == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_NONE) return E_INVALIDARG;
  return add_filter(uri, context, sources, false);
}

HRESULT WebView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
  return remove_filter(uri, context, sources, false);
}

HRESULT WebView::add_filter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, int sources, bool deprecated) {
  if (HRESULT checked = usable("AddWebResourceRequestedFilter"); FAILED(checked)) return checked;
  if (!uri) return E_INVALIDARG;
  // Equal filters are kept side by side, so one that was added twice has to be removed twice. The
  // event is raised at most once for a request all the same, because request_resource only asks
  // whether one of them matches.
  filters.push_back({narrow(uri), context, sources, deprecated});
  rt().record("resource_filter", {{"view", number_},
                                  {"uri", narrow(uri)},
                                  {"context", int(context)},
                                  {"sources", sources},
                                  {"deprecated", deprecated}});
  return S_OK;
}

HRESULT WebView::remove_filter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, int sources, bool deprecated) {
  if (HRESULT checked = usable("RemoveWebResourceRequestedFilter"); FAILED(checked)) return checked;
  const std::string pattern = narrow(uri);
  // All four properties have to agree, and the pattern is compared as text and not as a wildcard.
  // A filter added through the older call can therefore not be removed through the newer one, even
  // with the same source kind.
  auto found = std::find_if(filters.begin(), filters.end(), [&](const Filter& filter) {
    return filter.pattern == pattern && filter.context == context && filter.sources == sources &&
           filter.deprecated == deprecated;
  });
  if (found == filters.end()) return E_INVALIDARG;  // documented: no such filter
  filters.erase(found);
  return S_OK;
}

HRESULT WebView::get_DocumentTitle(LPWSTR* out) {
  if (HRESULT checked = usable("get_DocumentTitle"); FAILED(checked)) return checked;
  return rt().out_string(out, "", "ICoreWebView2::DocumentTitle");
}
HRESULT WebView::get_CanGoBack(BOOL* out) { return put<BOOL>(out, FALSE); }
HRESULT WebView::get_CanGoForward(BOOL* out) { return put<BOOL>(out, FALSE); }
HRESULT WebView::OpenDevToolsWindow() {
  if (HRESULT checked = usable("OpenDevToolsWindow"); FAILED(checked)) return checked;
  rt().record("devtools_opened", {{"view", number_}, {"enabled", settings->flag("AreDevToolsEnabled")}});
  return S_OK;
}

void WebView::close() {
  // Set before the handlers are dropped. Callbacks that were queued earlier still come, and they
  // test this flag, so the queue need not be searched for them.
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
  // Frames keep their own handler lists, which the program filled through the frame objects. Only
  // frames that were announced to the program have such an object.
  for (auto& [number, node] : frames) {
    if (node.com) node.com->clear_handlers();
  }
}

uint64_t WebView::next_navigation_id() {
  // One counter for all views, so an id names a navigation within the whole process. The first id
  // is 1; 0 stands for no navigation in a frame's navigating field.
  static uint64_t navigation_ids = 0;
  return ++navigation_ids;
}

// RENDER_PROCESS_EXITED: "Any subframes in the WebView will be gone too. A new render process is
// created automatically and navigated to an error page."
void WebView::render_process_exited() {
  for (auto& [number, node] : frames) {
    // Only first-level frames are passed on from here, and frame 0 is left out, since it survives
    // with an error page. destroy_frame marks nodes and erases none, so the loop's position in the
    // map stays valid.
    if (number != 0 && node.parent == 0) destroy_frame(number);
  }
  show_error_page(0);
}

// The engine's error page replaces the frame's document, under the address it showed, without a
// NavigationStarting (the program started nothing).
void WebView::show_error_page(uint64_t frame) {
  // A frame that has not shown a document yet has an empty URL; its error page then appears under
  // about:blank.
  const std::string url = frames[frame].url.empty() ? "about:blank" : frames[frame].url;
  const uint64_t navigation = next_navigation_id();
  // The error page takes the frame over as a navigation of its own. One that was in flight is
  // reported as cancelled, and its queued steps find another id in the frame and stop.
  if (const uint64_t older = std::exchange(frames[frame].navigating, navigation); older != 0) {
    rt().post("NavigationCompleted", [this, frame, older] {
      completed(frame, older, 0, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    });
  }
  rt().post("SourceChanged", [this, frame, url, navigation] {
    // The unknown error is 0, and commit() takes any error from 0 upwards as an error page; only
    // -1 means that there is none.
    commit(frame, url, navigation, 0, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  });
}

void WebView::navigate(uint64_t frame, const std::string& url, const Json& options) {
  const uint64_t navigation = next_navigation_id();
  // The chain lists the addresses in order, the requested one first. Redirects "b" and "c" of
  // address "a" give [a, b, c], and starting() goes through them by index under one navigation id.
  std::vector<std::string> chain{url};
  if (auto redirects = options.find("redirects"); redirects != options.end()) {
    for (const auto& next : *redirects) chain.push_back(next.get<std::string>());
  }
  const bool user = options.value("user_initiated", false);
  const int status = options.value("status", 200);
  // The default is -1 because 0 is a valid error status.
  const int error = options.value("error", -1);
  // Only the id is fixed now. Whether the frame still exists and what it was doing is looked at
  // when the step runs, so two navigations requested in a row take the frame over in that order.
  rt().post("NavigationStarting", [this, frame, chain, navigation, user, status, error] {
    starting(frame, chain, 0, navigation, user, status, error);
  });
}

// A newer navigation of a frame cancels the one in flight: OPERATION_CANCELED is used "For original
// navigation if the app navigates the WebView2 in a rapid succession away after the load for
// original navigation commenced, but before it completed". Its remaining events are dropped; a
// document it committed stays until the newer one's commits.
void WebView::starting(uint64_t frame, std::vector<std::string> chain, size_t index, uint64_t navigation,
                       bool user_initiated, int status, int scripted_error) {
  auto node = frames.find(frame);
  if (closed || node == frames.end() || node->second.destroyed) return;
  if (index == 0) {
    // The new id is put in place before the handlers run, so from here on the older navigation's
    // steps no longer count as in flight. Its cancelled completion is queued and so comes after
    // this NavigationStarting.
    if (const uint64_t older = std::exchange(node->second.navigating, navigation); older != 0) {
      rt().post("NavigationCompleted", [this, frame, older] {
        completed(frame, older, 0, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
      });
    }
  } else if (node->second.navigating != navigation) {
    // A later stop of a redirect chain must not take the frame back from a navigation that began
    // since the previous stop. Only the first stop may replace what is in flight.
    return;
  }
  const std::string& url = chain[index];
  // Redirects share the navigation's id and differ by the flag: for [a, b] the program first sees
  // a with the flag off and then b with it on, and may cancel at either one.
  auto* args = make<NavigationStartingArgs>(url, navigation, user_initiated, index > 0);
  if (frame == 0) {
    on_NavigationStarting.fire("NavigationStarting", static_cast<ICoreWebView2*>(this), args);
  } else {
    // "All of the FrameNavigationStarting event handlers for the current frame will be run before
    // the NavigationStarting event handlers. All of the event handlers share a common
    // NavigationStartingEventArgs object."
    on_FrameNavigationStarting.fire("FrameNavigationStarting", static_cast<ICoreWebView2*>(this), args);
    if (node->second.com) {
      node->second.com->on_NavigationStarting.fire("Frame.NavigationStarting",
                                                   static_cast<ICoreWebView2Frame*>(node->second.com), args);
    }
  }
  // Read before the release below, which may destroy the arguments.
  const bool cancelled = args->cancel;
  args->Release();
  rt().record("navigation_starting", {{"view", number_},
                                      {"frame", frame},
                                      {"url", url},
                                      {"navigation", navigation},
                                      {"redirected", index > 0},
                                      {"cancelled", cancelled}});
  if (cancelled) {
    // "A cancelled navigation will fire a NavigationCompleted event with a WebErrorStatus of
    // COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED."
    rt().post("NavigationCompleted", [this, frame, navigation] {
      completed(frame, navigation, 0, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    });
    return;
  }
  if (index + 1 < chain.size()) {
    rt().post("NavigationStarting", [this, frame, chain, index, navigation, user_initiated, status, scripted_error] {
      starting(frame, chain, index + 1, navigation, user_initiated, status, scripted_error);
    });
    return;
  }
  // A document of a filtered URL is asked of the program first.
  // A navigation that fails (scripted, or its address listed in "navigation_errors") commits the
  // engine's error page, without asking the program for the document.
  int error = scripted_error;
  // Looked up for the last address of the chain only, because redirects have returned above. An
  // entry here replaces an error given with the command.
  if (auto listed = rt().configuration.find("navigation_errors");
      listed != rt().configuration.end() && listed->is_object() && listed->contains(url)) {
    error = (*listed)[url].get<int>();
  }
  if (error >= 0) {
    rt().post("SourceChanged",
              [this, frame, url, navigation, status, error] { commit(frame, url, navigation, status, error); });
    return;
  }
  // Only the final address becomes a request; addresses that redirect do not raise
  // WebResourceRequested. The flag marks it as a navigation, which exempts it from the Origin
  // rules and makes its own address count as the frame's origin.
  ResourceRequestInfo request;
  request.url = url;
  request.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  request.navigation = true;
  request_resource(frame, request, [this, frame, url, navigation, status](Json answer) {
    // An answer from the program brings its own status; without one the status scripted for the
    // navigation applies. The program may hold the answer back with a deferral, and commit() then
    // checks whether the navigation is still wanted.
    const int code = answer.is_object() ? answer.value("status", status) : status;
    rt().post("SourceChanged", [this, frame, url, navigation, code] { commit(frame, url, navigation, code, -1); });
  });
}

// Whether `navigation` is still the one in flight in `frame` of an open view.
bool WebView::in_flight(uint64_t frame, uint64_t navigation) {
  // Uses find rather than the index operator, which would create an empty node for an unknown
  // frame number and make it look like a frame that exists.
  auto node = frames.find(frame);
  return !closed && node != frames.end() && !node->second.destroyed && node->second.navigating == navigation;
}

// A script run in the top frame's current document.
void WebView::record_script(const std::string& script) {
  const FrameNode& top = frames[0];
  // A script run before the first commit has document 0 and is recorded against about:blank, the
  // page a new view starts with.
  rt().record("execute_script", {{"view", number_},
                                 {"frame", 0},
                                 {"script", script},
                                 {"document", top.document},
                                 {"url", top.document == 0 ? "about:blank" : top.url}});
}

// Whether `frame` of an open view still shows `document`.
bool WebView::shows(uint64_t frame, uint64_t document) {
  auto node = frames.find(frame);
  // Differs from in_flight in that it asks for the document: it stays true when a newer navigation
  // has begun but has not committed yet.
  return !closed && node != frames.end() && !node->second.destroyed && node->second.document == document;
}

void WebView::commit(uint64_t frame, const std::string& url, uint64_t navigation, int status, int error) {
  static uint64_t documents = 0;
  // The navigation may have been replaced, or the frame destroyed, since the step was queued.
  // Nothing has changed yet at this point, so the older document simply stays.
  if (!in_flight(frame, navigation)) return;
  auto node = frames.find(frame);
  node->second.url = url;
  // Numbers run through all views and start at 1, which leaves 0 for a frame without a document.
  // The URL and the number change before the first event, so a SourceChanged handler that reads
  // the source gets the new address, and messages it posts go to the new document.
  node->second.document = ++documents;
  const uint64_t document = node->second.document;
  Json run = Json::array();
  // Lists the scripts registered at this moment by id. One that is added in a handler of this
  // navigation comes too late for this document and appears with the next one.
  for (const auto& script : scripts) run.push_back(narrow(script.first.c_str()));
  rt().record("document", {{"view", number_},
                           {"frame", frame},
                           {"url", url},
                           {"document", document},
                           {"error_page", error >= 0},
                           {"navigation", navigation},
                           {"scripts", run}});
  // Source is a property of the web view and follows the top frame, so other frames commit without
  // this event.
  if (frame == 0) {
    auto* source = make<SourceChangedArgs>(true);
    on_SourceChanged.fire("SourceChanged", static_cast<ICoreWebView2*>(this), source);
    source->Release();
  }
  // "`SourceChanged` runs before `ContentLoading` for navigation to a new document": a document that
  // committed gets its ContentLoading even when a newer navigation of the frame started meanwhile
  // (that one cancels only what follows: DOMContentLoaded and a successful NavigationCompleted).
  rt().post("ContentLoading", [this, frame, navigation, document, status, error] {
    if (!shows(frame, document)) return;
    // The node is looked up again in each step. Only values are captured, since the map may have
    // changed between the steps.
    auto& found = frames[frame];
    auto* loading = make<ContentLoadingArgs>(navigation, error >= 0);
    if (frame == 0) {
      on_ContentLoading.fire("ContentLoading", static_cast<ICoreWebView2*>(this), loading);
    } else if (found.com) {
      found.com->on_ContentLoading.fire("Frame.ContentLoading", static_cast<ICoreWebView2Frame*>(found.com), loading);
    }
    loading->Release();
    rt().post("DOMContentLoaded", [this, frame, navigation, document, status, error] {
      // Stricter than the test before ContentLoading: once a newer navigation has started, this
      // one gets no DOMContentLoaded and no normal completion, only the cancelled one queued by
      // starting().
      if (!in_flight(frame, navigation)) return;
      auto& found = frames[frame];
      auto* loaded = make<DomContentLoadedArgs>(navigation);
      if (frame == 0) {
        on_DOMContentLoaded.fire("DOMContentLoaded", static_cast<ICoreWebView2*>(this), loaded);
      } else if (found.com) {
        found.com->on_DOMContentLoaded.fire("Frame.DOMContentLoaded", static_cast<ICoreWebView2Frame*>(found.com),
                                            loaded);
      }
      loaded->Release();
      rt().post("NavigationCompleted", [this, frame, navigation, document, status, error] {
        if (!in_flight(frame, navigation)) return;
        // A status of 404 makes the navigation unsuccessful with the unknown error and 404 as the
        // HTTP status, though its document has committed. An error page reports its error with
        // HTTP status 0, and status 200 without an error is a success.
        const bool success = error < 0 && status < 400;
        completed(frame, navigation, document, success,
                  error >= 0 ? COREWEBVIEW2_WEB_ERROR_STATUS(error) : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
                  error >= 0 ? 0 : status);
      });
    });
  });
}

// The navigation's NavigationCompleted: the frame's own handlers, then the web view's.
void WebView::completed(uint64_t frame, uint64_t navigation, uint64_t document, bool success,
                        COREWEBVIEW2_WEB_ERROR_STATUS status, int http) {
  auto node = frames.find(frame);
  if (closed || node == frames.end() || node->second.destroyed) return;
  // A cancelled older navigation completes while a newer one holds the frame. Clearing the field
  // without the comparison would stop the newer one, as its steps would no longer find their id.
  if (node->second.navigating == navigation) node->second.navigating = 0;
  if (frame == 0) {
    // extract removes the entry, so the scripts are recorded once. This happens before the event,
    // at a point where the frame already has its new document if one committed; after a
    // cancellation they are recorded against the document that is still there.
    if (auto awaiting = awaiting_document_.extract(navigation)) {
      for (const std::string& script : awaiting.mapped()) record_script(script);
    }
  }
  auto* done = make<NavigationCompletedArgs>(navigation, success, status, http);
  if (frame == 0) {
    on_NavigationCompleted.fire("NavigationCompleted", static_cast<ICoreWebView2*>(this), done);
  } else {
    if (Frame* com = node->second.com) {
      com->on_NavigationCompleted.fire("Frame.NavigationCompleted", static_cast<ICoreWebView2Frame*>(com), done);
    }
    on_FrameNavigationCompleted.fire("FrameNavigationCompleted", static_cast<ICoreWebView2*>(this), done);
  }
  done->Release();
  rt().record("navigation_completed", {{"view", number_},
                                       {"frame", frame},
                                       {"navigation", navigation},
                                       {"document", document},
                                       {"success", success},
                                       {"status", int(status)}});
}

// Decides whether a request reaches the program, and hands then the answer. Each path calls then
// once: with a null value when the request is refused or not raised, otherwise with the response.
// It may be called before this function returns or, with a deferral, much later.
void WebView::request_resource(uint64_t frame, const ResourceRequestInfo& request, std::function<void(Json)> then) {
  Json entry{{"view", number_},          {"frame", frame},           {"url", request.url},
             {"method", request.method}, {"origin", request.origin}, {"response", nullptr}};
  if (auto refused = refused_by_scheme(*environment_, request)) {
    entry["refused"] = *refused;
    rt().record("resource", entry);
    // A refused request ends like one without an answer; only the "refused" text in the record
    // tells them apart. The filters are not consulted, so the program is not asked.
    then(Json());
    return;
  }
  // The deprecated filter "will cause the WebResourceRequested event to fire only for the main
  // frame and its same-origin iframes"; the newer one by source kind, where DOCUMENT is the "main
  // page including dedicated workers, iframes". A frame's navigation counts with the origin it goes to.
  const std::string frame_origin = origin_of(request.navigation ? request.url : frames[frame].url);
  const bool same_origin_frame = frame == 0 || frame_origin == origin_of(frames[0].url);
  bool matched = false;
  for (const auto& filter : filters) {
    const bool context_ok =
        filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == request.context;
    // The older filter accepts document sources only, and only from the top frame or one of the
    // same origin. The newer one takes source kinds as bits, so a single common bit is enough.
    const bool source_ok =
        filter.deprecated
            ? request.source == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT && same_origin_frame
            : (filter.sources & request.source) != 0;
    if (context_ok && source_ok && wildcard(filter.pattern, request.url)) matched = true;
  }
  // A matching filter without a handler does not raise the event either. The record then has
  // "raised" set to false, while a raised event that got no answer has a null response and no such
  // field.
  if (!matched || on_WebResourceRequested.empty()) {
    entry["raised"] = false;
    rt().record("resource", entry);
    then(Json());
    return;
  }
  auto* args = make<ResourceRequestedArgs>(request);
  on_WebResourceRequested.fire("WebResourceRequested", static_cast<ICoreWebView2*>(this),
                               static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
  args->after([args, entry, then]() mutable {
    // The cast relies on the response having been made by CreateWebResourceResponse of this
    // library; no other implementation of the interface may be set on the arguments.
    if (auto* response = static_cast<ResourceResponse*>(args->response)) {
      entry["response"] = Json{{"status", response->status},
                               {"reason", response->reason},
                               {"headers", response->headers},
                               {"body", response->body}};
    }
    rt().record("resource", entry);
    // The order matters: the response is copied into the record entry first, then the references
    // go, and then runs last with the copy. It may therefore start further work without depending
    // on the arguments.
    args->finish();
    args->Release();
    then(entry["response"]);
  });
}

uint64_t WebView::create_frame(uint64_t parent, const std::string& name, const std::string& url) {
  // The number is fixed and returned at once, while the event follows later. A command that names
  // the new frame is thus accepted before the program has heard of it.
  const uint64_t number = next_frame_++;
  FrameNode node;
  node.number = number;
  node.parent = parent;
  node.name = name;
  frames[number] = node;
  rt().record("frame_created", {{"view", number_}, {"frame", number}, {"parent", parent}, {"name", name}});
  rt().post("FrameCreated", [this, number, parent, url] {
    // The frame may have been destroyed while the event was waiting. The program then hears
    // nothing of it, and the frame does not navigate.
    auto& node = frames[number];
    if (closed || node.destroyed) return;
    // First-level frames come through the web view; deeper ones only through their parent frame's
    // own event, which an older runtime lacks.
    if (parent == 0) {
      // The frame object exists only if someone is there to receive it. Without it the frame lives
      // on for the web view's own events, but events of the frame itself, its messages included,
      // have nobody to go to.
      if (!on_FrameCreated.empty() && !rt().unavailable("ICoreWebView2_4")) {
        node.com = new Frame(this, number);
        auto* args = make<FrameCreatedArgs>(node.com);
        on_FrameCreated.fire("FrameCreated", static_cast<ICoreWebView2*>(this), args);
        args->Release();
      }
    } else if (auto& above = frames[parent];
               above.com && !above.com->on_FrameCreated.empty() && !rt().unavailable("ICoreWebView2Frame7")) {
      node.com = new Frame(this, number);
      auto* args = make<FrameCreatedArgs>(node.com);
      above.com->on_FrameCreated.fire("Frame.FrameCreated", static_cast<ICoreWebView2Frame*>(above.com), args);
      args->Release();
    }
    // Comes after the event, so handlers that the program attaches to the new frame are in place
    // for its first NavigationStarting. An empty URL leaves the frame without a document.
    if (!url.empty()) navigate(number, url, Json::object());
  });
  return number;
}

void WebView::destroy_frame(uint64_t number) {
  auto found = frames.find(number);
  // Frame 0 goes only with its view, so a request to destroy it is ignored, as is one for an
  // unknown number.
  if (found == frames.end() || number == 0) return;
  std::vector<uint64_t> gone{number};
  for (auto& [child, node] : frames) {
    if (node.parent == number) gone.push_back(child);
  }
  for (uint64_t each : gone) {
    auto& node = frames[each];
    // Frames stay in the map after their end, so one that has gone already may turn up again. It
    // is skipped and gets neither a second record nor a second event.
    if (node.destroyed) continue;
    node.destroyed = true;
    rt().record("frame_destroyed", {{"view", number_}, {"frame", each}});
    if (Frame* frame = node.com) {
      // The mark is set before the event comes, so IsDestroyed gives TRUE in the handler. The
      // handlers are cleared after the event, for otherwise Destroyed itself would reach nobody.
      rt().post("Frame.Destroyed", [frame] {
        frame->on_Destroyed.fire("Frame.Destroyed", static_cast<ICoreWebView2Frame*>(frame), nullptr);
        frame->clear_handlers();
      });
    }
  }
}

void WebView::post_from_page(uint64_t frame, const std::string& source, std::optional<std::string> json,
                             std::optional<std::string> string) {
  rt().post("WebMessageReceived", [this, frame, source, json, string] {
    auto found = frames.find(frame);
    if (closed || found == frames.end() || found->second.destroyed) return;
    // Exactly one of json and string is expected to be set. A string is turned into JSON here,
    // while the arguments also get the bare string for TryGetWebMessageAsString.
    const std::string message = json ? *json : Json(*string).dump();
    rt().record("page_posted", {{"view", number_},
                                {"frame", frame},
                                {"source", source},
                                {"json", message},
                                {"document", found->second.document}});
    // With the setting off the page's message is still recorded as posted, but no event follows. A
    // test can tell a message that was blocked from one that was never sent.
    if (!settings->flag("IsWebMessageEnabled")) return;
    auto* args = make<WebMessageArgs>(source, message, string);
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
  // The document is noted when the program posts, not when the message arrives. Frame.navigating
  // plays no part: a message posted during a navigation goes to the old document until the new one
  // commits.
  const uint64_t document = frames[frame].document;
  auto& entry = rt().record(
      "app_posted", {{"view", number_}, {"frame", frame}, {"document", document}, {"method", method}, {"json", json}});
  // The number is copied now, because entry refers into the runtime's record and the delivery runs
  // later. It links the later entry to this one through its "posted" field.
  const int64_t sequence = entry["seq"].get<int64_t>();
  // Delivered later, and only to the document it was posted to: a navigation in between drops it.
  // When the message reaches the page is the engine's business: a test may hold messages back and
  // let them go after a navigation of its own ("hold_messages", "release_messages").
  auto deliver = [this, frame, document, json, sequence] {
    auto found = frames.find(frame);
    const bool delivered =
        !closed && found != frames.end() && !found->second.destroyed && found->second.document == document;
    // Messages are stored with their document, so the "messages" command can still list what an
    // earlier document of the frame had received.
    if (delivered) found->second.inbox.emplace_back(document, Json::parse(json));
    rt().record(delivered ? "page_received" : "message_dropped",
                {{"view", number_}, {"frame", frame}, {"document", document}, {"posted", sequence}});
  };
  if (rt().configuration.value("hold_messages", false)) {
    // Held messages of all views share one list and keep their order. They are judged when they
    // are let go, so a navigation that commits before then drops them.
    held_messages().push_back(deliver);
  } else {
    rt().post("a posted message reaching the page", deliver);
  }
}

std::vector<std::function<void()>>& held_messages() {
  static std::vector<std::function<void()>> held;
  return held;
}

// ---- the page side of the control interface ----

namespace {
WebView* view_of(const Json& command) {
  const int number = command.value("view", 1);
  // Views are numbered from 1 and the first is the default, so a test with a single view can leave
  // the number out. Anything outside the list gives null, which page_command reports as an error.
  if (number < 1 || size_t(number) > views().size()) return nullptr;
  return views()[number - 1];
}

std::string downloads_folder() {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path))) folder = narrow(path);
  // Called on the failing path as well, where it is needed according to the function's contract;
  // CoTaskMemFree accepts null. A failure leaves the folder name empty.
  CoTaskMemFree(path);
  return folder;
}
}  // namespace

// Runs one command of a test against a view and a frame. Most commands only queue their event and
// answer at once, so an "ok" means that the command was accepted and not that the program has
// handled it; the outcome is found in the record.
Json page_command(const Json& command) {
  const std::string op = command.value("op", "");
  WebView* view = view_of(command);
  if (!view) return {{"ok", false}, {"error", "no such view"}};
  const uint64_t frame = command.value("frame", uint64_t(0));
  auto node = view->frames.find(frame);
  if (node == view->frames.end()) return {{"ok", false}, {"error", "no such frame"}};
  if (op == "release_messages") {
    // The list is emptied before anything is queued, so each message is released once. The count
    // is still right afterwards: moving the functions out leaves the number of elements as it was.
    auto held = std::move(held_messages());
    held_messages().clear();
    for (auto& deliver : held) rt().post("a posted message reaching the page", std::move(deliver));
    return {{"ok", true}, {"released", held.size()}};
  }
  if (op == "scripts") {
    Json list = Json::array();
    for (const auto& script : view->scripts) list.push_back(script.second);
    return {{"ok", true}, {"scripts", list}};
  }
  if (op == "messages") {
    // Without a document number the frame's current one is used, so after a navigation the list
    // starts empty again. A test can name an older document to see what that one received.
    const uint64_t document = command.value("document", node->second.document);
    Json list = Json::array();
    for (const auto& [from, message] : node->second.inbox) {
      if (from == document) list.push_back(message);
    }
    return {{"ok", true}, {"messages", list}, {"document", document}};
  }
  // The commands above this line only read state or let held messages go, so they work on a closed
  // view too. Those below act as the page and need an open one.
  if (view->closed) return {{"ok", false}, {"error", "the view is closed"}};
  if (op == "post") {
    std::optional<std::string> json, string;
    if (command.contains("json")) {
      // A JSON string is taken as finished JSON text and passed on unchanged; any other value is
      // written out as text. Both "[1]" given as a string and the array [1] arrive as [1].
      json = command["json"].is_string() ? command["json"].get<std::string>() : command["json"].dump();
    } else {
      string = command.value("string", "");
    }
    view->post_from_page(frame, command.value("source", node->second.url), json, string);
    return {{"ok", true}};
  }
  if (op == "navigate") {
    // The whole command serves as the options, so "redirects", "status", "error" and
    // "user_initiated" are read from it by navigate().
    view->navigate(frame, command.value("url", "about:blank"), command);
    return {{"ok", true}};
  }
  if (op == "create_frame") {
    const uint64_t parent = command.value("parent", uint64_t(0));
    if (!view->frames.count(parent)) return {{"ok", false}, {"error", "no such parent frame"}};
    return {{"ok", true}, {"frame", view->create_frame(parent, command.value("name", ""), command.value("url", ""))}};
  }
  if (op == "destroy_frame") {
    view->destroy_frame(frame);
    return {{"ok", true}};
  }
  if (op == "new_window") {
    const std::string url = command.value("url", "");
    const std::string name = command.value("name", "");
    const bool user = command.value("user_initiated", true);
    rt().post("NewWindowRequested", [view, url, name, user, frame] {
      // Tested when the event is due, since the view may have been closed after the command was
      // accepted. The other event commands below begin in the same way.
      if (view->closed) return;
      auto* args = make<NewWindowArgs>(url, name, user);
      view->on_NewWindowRequested.fire("NewWindowRequested", static_cast<ICoreWebView2*>(view), args);
      args->after([view, args, url, frame] {
        // Unhandled and without a new window, the runtime would open its own popup window.
        const std::string outcome = args->new_window ? "into the program's web view"
                                    : args->handled  ? "handled: nothing opened"
                                                     : "default: the runtime opens a popup window";
        rt().record("new_window", {{"view", view->number()}, {"frame", frame}, {"url", url}, {"outcome", outcome}});
        if (args->new_window) args->new_window->Release();
        args->Release();
      });
    });
    return {{"ok", true}};
  }
  if (op == "download") {
    const std::string url = command.value("url", "");
    // The name is what follows the last slash, "report.pdf" for "files/report.pdf". Without a
    // slash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is the name. A URL
    // that ends in a slash leaves it empty, which the next line replaces.
    std::string name = command.value("name", url.substr(url.find_last_of('/') + 1));
    if (name.empty()) name = "download";
    const std::string text = command.value("text", std::string("downloaded bytes\n"));
    const std::string mime = command.value("mime", "application/octet-stream");
    std::optional<int> interrupt;
    if (command.contains("interrupt")) interrupt = command["interrupt"].get<int>();
    const bool resumable = command.value("resumable", false);
    // Counts only together with "interrupt": with a reason and no count the download breaks off
    // once, and without a reason it does not break off at all.
    const int interruptions = command.value("interruptions", 1);
    const bool stall = command.value("stall", false);
    const int auto_resumes = rt().configuration.value("download_auto_resumes", 1);
    const std::string folder = downloads_folder();
    rt().post("DownloadStarting",
              [view, url, name, text, mime, interrupt, resumable, interruptions, stall, auto_resumes, folder] {
                if (view->closed) return;
                auto* operation = make<DownloadOperation>(url, mime, text);
                operation->can_resume = resumable;
                operation->interrupt_reason = interrupt;
                operation->interruptions = interruptions;
                operation->auto_resumes = auto_resumes;
                operation->stall = stall;
                auto* args = make<DownloadStartingArgs>(operation, folder + "\\" + name);
                view->on_DownloadStarting.fire("DownloadStarting", static_cast<ICoreWebView2*>(view), args);
                args->after([view, args, operation, url] {
                  rt().record("download", {{"view", view->number()},
                                           {"url", url},
                                           {"cancelled", args->cancel != FALSE},
                                           {"handled", args->handled != FALSE},
                                           {"file", args->path}});
                  if (args->cancel) {
                    // The download was turned down before it began, so the state is set directly:
                    // no file is written, no StateChanged fires and no "download_state" entry
                    // appears. The operation object still shows the cancellation to a program that
                    // kept it.
                    operation->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
                    operation->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
                  } else {
                    // The path is taken over only now, since the program could change it until the
                    // deferral was completed. run() opens the file under it, so this has to come
                    // first.
                    operation->path = args->path;
                    operation->run();
                  }
                  // The arguments go before the operation they point to. The operation may still
                  // have callbacks queued by run() at this time.
                  args->Release();
                  operation->Release();
                });
              });
    return {{"ok", true}};
  }
  if (op == "context_menu") {
    // The default items by what was clicked. The documentation's names ("Customize context menus
    // in WebView2"); the Inspect item stays even with AreDevToolsEnabled off, which the contract
    // leaves open ("controls whether the user is able to use the context menu ... to open the
    // DevTools window"): the layer must remove it itself.
    static const std::map<std::string, std::vector<std::string>> defaults = {
        {"page", {"back", "forward", "reload", "saveAs", "print", "inspectElement"}},
        {"link", {"openLinkInNewWindow", "saveLinkAs", "copyLinkLocation", "inspectElement"}},
        {"image", {"saveImageAs", "copyImage", "copyImageLocation", "inspectElement"}},
        {"selection", {"copy", "inspectElement"}},
    };
    const auto target = defaults.find(command.value("target", std::string("page")));
    if (target == defaults.end()) return {{"ok", false}, {"error", "no such context menu target"}};
    const std::vector<std::string> names = target->second;
    rt().post("ContextMenuRequested", [view, names] {
      if (view->closed) return;
      auto* args = make<ContextMenuArgs>(names);
      view->on_ContextMenuRequested.fire("ContextMenuRequested", static_cast<ICoreWebView2*>(view), args);
      args->after([view, args] {
        // "If after the event handler or deferral completes `Handled` is set to FALSE then WebView
        // will display a context menu based on the contents of the `MenuItems` property";
        // AreDefaultContextMenusEnabled "is used to prevent default context menus from being shown".
        Json shown = Json::array();
        // Whether a menu shows depends on two things, the handled flag and the setting, and both
        // are read after the deferral. The list holds the names the program has left, in order; an
        // empty one means that no menu appears.
        if (!args->handled && view->settings->flag("AreDefaultContextMenusEnabled")) shown = args->items->names();
        rt().record("context_menu", {{"view", view->number()}, {"shown", shown}, {"selected", args->selected}});
        args->items->let_go();
        args->Release();
      });
    });
    return {{"ok", true}};
  }
  if (op == "permission") {
    const std::string url = command.value("url", node->second.url);
    const int kind = command.value("kind", 0);
    const bool user = command.value("user_initiated", true);
    rt().post("PermissionRequested", [view, url, kind, user, frame] {
      if (view->closed) return;
      auto* args = make<PermissionArgs>(url, kind, user);
      auto found = view->frames.find(frame);
      // A frame's own handler gets the request first and may settle it by setting handled; only
      // otherwise does the web view's handler see it. Both work on the same arguments, so a state
      // set by the first is there for the second.
      if (frame != 0 && found != view->frames.end() && found->second.com) {
        found->second.com->on_PermissionRequested.fire("Frame.PermissionRequested",
                                                       static_cast<ICoreWebView2Frame*>(found->second.com), args);
      }
      if (!args->handled) {
        view->on_PermissionRequested.fire("PermissionRequested", static_cast<ICoreWebView2*>(view), args);
      }
      args->after([view, args, url, kind] {
        const char* outcome = args->state == COREWEBVIEW2_PERMISSION_STATE_ALLOW ? "allowed"
                              : args->state == COREWEBVIEW2_PERMISSION_STATE_DENY
                                  ? "denied"
                                  : "default: the runtime asks the user";
        rt().record("permission", {{"view", view->number()}, {"url", url}, {"kind", kind}, {"outcome", outcome}});
        args->Release();
      });
    });
    return {{"ok", true}};
  }
  if (op == "process_failed") {
    // The kind defaults to the end of the render process. The "frames" list is used only by the
    // kind that concerns frame processes.
    const int kind = command.value("kind", int(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
    const auto failed_frames = command.value("frames", std::vector<uint64_t>{});
    rt().post("ProcessFailed", [view, kind, failed_frames] {
      if (view->closed) return;
      // Set before the handlers run, so a handler that tries to create a new controller in the
      // same environment is refused at once and has to start a new environment.
      if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) view->environment()->failed = true;
      auto* args = make<ProcessFailedArgs>(kind);
      view->on_ProcessFailed.fire("ProcessFailed", static_cast<ICoreWebView2*>(view), args);
      args->Release();
      rt().record("process_failed", {{"view", view->number()}, {"kind", kind}});
      if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // "The WebView automatically moves to the Closed state": every web view of the
        // environment is gone with its browser process.
        for (WebView* each : views()) {
          if (each->environment() == view->environment() && !each->closed) each->close();
        }
      } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        view->render_process_exited();
      } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED) {
        // "The content in these frames is replaced with an error page in the frame."
        for (uint64_t frame : failed_frames) {
          // count is asked first because the index operator would add a node for a number that
          // does not exist.
          if (view->frames.count(frame) && !view->frames[frame].destroyed) view->show_error_page(frame);
        }
      }
    });
    return {{"ok", true}};
  }
  if (op == "external") {
    const std::string url = command.value("url", "");
    const std::string origin = command.value("origin", origin_of(node->second.url));
    const bool user = command.value("user_initiated", true);
    rt().post("LaunchingExternalUriScheme", [view, url, origin, user] {
      if (view->closed) return;
      auto* args = make<ExternalSchemeArgs>(url, origin, user);
      view->on_LaunchingExternalUriScheme.fire("LaunchingExternalUriScheme", static_cast<ICoreWebView2*>(view), args);
      args->after([view, args, url] {
        // Asked when the continuation runs. It only chooses the wording: with and without a
        // handler the runtime would ask the user, but a test can see whether the program had a
        // say.
        const bool handled_by_program = !view->on_LaunchingExternalUriScheme.empty();
        const char* outcome = args->cancel         ? "cancelled"
                              : handled_by_program ? "default: the runtime asks the user, then launches"
                                                   : "default (no handler): the runtime asks the user, then launches";
        rt().record("external_scheme", {{"view", view->number()}, {"url", url}, {"outcome", outcome}});
        args->Release();
      });
    });
    return {{"ok", true}};
  }
  if (op == "resource") {
    ResourceRequestInfo request;
    request.url = command.value("url", "");
    request.context =
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT(command.value("context", int(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH)));
    request.method = command.value("method", "GET");
    // The origin defaults to that of the document the frame shows, and a test can set "null" to
    // play an opaque page. It decides whether an Origin header is assumed and whether a registered
    // scheme refuses the request.
    request.origin = command.value("origin", origin_of(node->second.url));
    const std::string source = command.value("source", "document");
    request.source = source == "shared_worker"    ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
                     : source == "service_worker" ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                                                  : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    // "Because service workers and shared workers run separately from any one HTML document their
    // WebResourceRequested will be raised for all CoreWebView2s that have appropriate filters added
    // in the corresponding CoreWebView2Environment."
    const bool worker = request.source != COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
    for (WebView* each : views()) {
      // With views 1 and 2 in one environment, a document request of view 1 goes to view 1 alone,
      // while one of a shared worker goes to both. A view of another environment is skipped in
      // either case.
      if (each != view && !(worker && each->environment() == view->environment())) continue;
      // The frame number belongs to the view named in the command, so the other views get 0, their
      // top frame. The request is copied for each of them, and a view that has closed by then is
      // left out.
      rt().post("WebResourceRequested", [each, frame = each == view ? frame : 0, request] {
        if (!each->closed) each->request_resource(frame, request, [](Json) {});
      });
    }
    return {{"ok", true}};
  }
  return {{"ok", false}, {"error", "unknown command " + op}};
}

}  // namespace webview2_double
