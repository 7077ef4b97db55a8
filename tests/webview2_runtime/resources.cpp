// Resource requests: the filters, the custom schemes' AllowedOrigins, WebResourceRequested with
// its request, and the responses the program makes.
#include "support.h"

#include <algorithm>
#include <string_view>

namespace webview2_runtime {

namespace {

// The body of an IStream, read to its end (bounded: a response is a test's fixture).
std::string read_stream(IStream* stream) {
  std::string body;
  if (!stream) return body;
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  while (body.size() < 64 * 1024 * 1024 && SUCCEEDED(stream->Read(buffer, sizeof(buffer), &got)) && got > 0) {
    body.append(buffer, got);
  }
  return body;
}

// The filter rule of AddWebResourceRequestedFilter: '*' matches any run of characters, the whole
// URI is matched.
bool wildcard(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An AllowedOrigins pattern: "The origins are string pattern matched with `*` (matches 0 or more
// characters) and `?` (matches 0 or 1 character) wildcards".
bool origin_matches(std::string_view pattern, std::string_view origin) {
  if (pattern.empty()) return origin.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= origin.size(); ++skip) {
      if (origin_matches(pattern.substr(1), origin.substr(skip))) return true;
    }
    return false;
  }
  if (pattern[0] == '?') {
    return origin_matches(pattern.substr(1), origin) ||
           (!origin.empty() && origin_matches(pattern.substr(1), origin.substr(1)));
  }
  return !origin.empty() && pattern[0] == origin[0] && origin_matches(pattern.substr(1), origin.substr(1));
}

// Whether the engine sends an Origin header with `request`: every method but GET and HEAD, and a
// cross-origin request of the kinds that go in CORS mode. A navigation's own request has none.
bool has_origin_header(const ResourceRequestInfo& request) {
  if (request.navigation) return false;
  if (request.method != "GET" && request.method != "HEAD") return true;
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
  const std::string scheme = request.url.substr(0, request.url.find(':'));
  for (const auto& registered : environment.schemes) {
    if (registered.name != scheme || !has_origin_header(request)) continue;
    if (request.origin == "null") return "an opaque origin's request to a custom scheme";
    for (const auto& allowed : registered.allowed_origins) {
      if (origin_matches(allowed, request.origin)) return std::nullopt;
    }
    return "the origin " + request.origin + " is not in the scheme's AllowedOrigins";
  }
  return std::nullopt;
}

class ResourceRequest final : public ICoreWebView2WebResourceRequest_Stub, public Object {
 public:
  ResourceRequest(std::string uri, std::string method)
      : Object("ICoreWebView2WebResourceRequest"), uri_(std::move(uri)), method_(std::move(method)) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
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
  ResourceResponse(std::string body, int status, std::string reason, std::string headers)
      : Object("ICoreWebView2WebResourceResponse"),
        body(std::move(body)),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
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
  explicit ResourceRequestedArgs(const ResourceRequestInfo& info)
      : Object("ICoreWebView2WebResourceRequestedEventArgs2"),
        request_(make<ResourceRequest>(info.url, info.method)),
        context_(info.context),
        source_(info.source) {}
  ~ResourceRequestedArgs() override = default;
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return hand_out<ICoreWebView2WebResourceRequest>(out, request_);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return hand_out<ICoreWebView2WebResourceResponse>(out, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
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

}  // namespace

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** out) {
  if (HRESULT checked = check("CreateWebResourceResponse"); FAILED(checked)) return checked;
  if (!out) return E_POINTER;
  *out = make<ResourceResponse>(read_stream(content), status, narrow(reason), narrow(headers));
  return S_OK;
}

// The deprecated filter: main frame and same-origin iframes only (see request_resource).
HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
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
  auto found = std::find_if(filters.begin(), filters.end(), [&](const Filter& filter) {
    return filter.pattern == pattern && filter.context == context && filter.sources == sources &&
           filter.deprecated == deprecated;
  });
  if (found == filters.end()) return E_INVALIDARG;  // documented: no such filter
  filters.erase(found);
  return S_OK;
}

void WebView::request_resource(uint64_t frame, const ResourceRequestInfo& request, std::function<void(Json)> then) {
  Json entry{{"view", number_},          {"frame", frame},           {"url", request.url},
             {"method", request.method}, {"origin", request.origin}, {"response", nullptr}};
  if (auto refused = refused_by_scheme(*environment_, request)) {
    entry["refused"] = *refused;
    rt().record("resource", entry);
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
    const bool source_ok =
        filter.deprecated
            ? request.source == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT && same_origin_frame
            : (filter.sources & request.source) != 0;
    if (context_ok && source_ok && wildcard(filter.pattern, request.url)) matched = true;
  }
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
    if (auto* response = static_cast<ResourceResponse*>(args->response)) {
      entry["response"] = Json{{"status", response->status},
                               {"reason", response->reason},
                               {"headers", response->headers},
                               {"body", response->body}};
    }
    rt().record("resource", entry);
    args->finish();
    args->Release();
    then(entry["response"]);
  });
}

Json resource_command(WebView* view, uint64_t frame, const Json& command) {
  ResourceRequestInfo request;
  request.url = command.value("url", "");
  request.context =
      COREWEBVIEW2_WEB_RESOURCE_CONTEXT(command.value("context", int(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH)));
  request.method = command.value("method", "GET");
  request.origin = command.value("origin", origin_of(view->frames[frame].url));
  const std::string source = command.value("source", "document");
  request.source = source == "shared_worker"    ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER
                   : source == "service_worker" ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER
                                                : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  // "Because service workers and shared workers run separately from any one HTML document their
  // WebResourceRequested will be raised for all CoreWebView2s that have appropriate filters added
  // in the corresponding CoreWebView2Environment."
  const bool worker = request.source != COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  for (WebView* each : views()) {
    if (each != view && !(worker && each->environment() == view->environment())) continue;
    rt().post("WebResourceRequested", [each, frame = each == view ? frame : 0, request] {
      if (!each->closed) each->request_resource(frame, request, [](Json) {});
    });
  }
  return {{"ok", true}};
}

}  // namespace webview2_runtime
