// The local origin: the local scheme's requests served from WebResourceRequested, in frames of
// every origin where the runtime can say so, and for the environment's workers by one web view.
#include <shlwapi.h>

#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::to_wide;

namespace {

// Every request of the local scheme.
std::wstring local_filter(const ContentState& state) { return to_wide(state.settings->local_scheme + "://*"); }

const auto WORKER_SOURCES = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SHARED_WORKER |
                            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_SERVICE_WORKER;

// Filters the local origin's requests of the given sources; false without ICoreWebView2_22.
bool add_local_filter(ContentState& state, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources) {
  ComPtr<ICoreWebView2_22> with_sources;
  if (FAILED(state.webview.query(with_sources)) || !with_sources) return false;
  return SUCCEEDED(with_sources->AddWebResourceRequestedFilterWithRequestSourceKinds(
      local_filter(state).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, sources));
}

// A worker's request is raised on every web view of its environment that filters workers, so one
// web view of the environment does; when it goes, another of the same environment takes over.
bool workers_answered(const ContentState& state) {
  for (const auto& content : state.runtime->contents()) {
    if (content->worker_filters && content->environment.get() == state.environment.get()) return true;
  }
  return false;
}

}  // namespace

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

void attach_local_origin(const std::shared_ptr<ContentState>& state, const Current& current) {
  ICoreWebView2* webview = state->webview.get();
  EventRegistrationToken token;
  // Frames of other origins too, where the runtime can say so.
  if (!state->settings->local_scheme.empty()) {
    const bool workers = !workers_answered(*state);
    if (add_local_filter(*state, workers ? COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT | WORKER_SOURCES
                                         : COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT)) {
      state->worker_filters = workers;
    } else {
      webview->AddWebResourceRequestedFilter(local_filter(*state).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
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
}

}  // namespace vorla::host::win32::webview2_layer
