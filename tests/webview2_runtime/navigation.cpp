// Navigation per frame: NavigationStarting (redirects, cancelling, one navigation in flight), the
// commit (SourceChanged, ContentLoading, DOMContentLoaded), NavigationCompleted, and the engine's
// error pages.
#include "support.h"

namespace webview2_runtime {

namespace {

// One object serves all handlers of one step, so the last put_Cancel wins. Each redirect gets a
// new object, which starts uncancelled again.
class NavigationStartingArgs final : public ICoreWebView2NavigationStartingEventArgs3_Stub, public Object {
 public:
  NavigationStartingArgs(std::string uri, uint64_t id, bool user, bool redirected)
      : Object("ICoreWebView2NavigationStartingEventArgs3"),
        uri_(std::move(uri)),
        id_(id),
        user_(user),
        redirected_(redirected) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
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
  // Public so that starting() can read the handlers' decision directly once they have run.
  BOOL cancel = FALSE;

 private:
  std::string uri_;
  uint64_t id_;
  bool user_, redirected_;
};

// The navigation id is what lets a program match this event with the NavigationStarting and
// NavigationCompleted of the same load.
class ContentLoadingArgs final : public ICoreWebView2ContentLoadingEventArgs_Stub, public Object {
 public:
  ContentLoadingArgs(uint64_t id, bool error_page)
      : Object("ICoreWebView2ContentLoadingEventArgs"), id_(id), error_page_(error_page) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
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
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override { return put<BOOL>(out, new_document_); }

 private:
  bool new_document_;
};

class DomContentLoadedArgs final : public ICoreWebView2DOMContentLoadedEventArgs_Stub, public Object {
 public:
  explicit DomContentLoadedArgs(uint64_t id) : Object("ICoreWebView2DOMContentLoadedEventArgs"), id_(id) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override { return put<UINT64>(out, id_); }

 private:
  uint64_t id_;
};

class NavigationCompletedArgs final : public ICoreWebView2NavigationCompletedEventArgs2_Stub, public Object {
 public:
  // Success is passed separately because the web error status alone does not tell it. An HTTP 404
  // arrives as success false, status UNKNOWN and http 404, while an error page has its error
  // status and http 0.
  NavigationCompletedArgs(uint64_t id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http)
      : Object("ICoreWebView2NavigationCompletedEventArgs2"),
        id_(id),
        success_(success),
        status_(status),
        http_(http) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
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

}  // namespace

HRESULT WebView::Navigate(LPCWSTR uri) {
  if (HRESULT checked = usable("Navigate"); FAILED(checked)) return checked;
  const std::string url = narrow(uri);
  // "example" is refused here, while "about:blank" passes. This is decided before anything is
  // recorded or a navigation id is used up.
  if (url.find(':') == std::string::npos) return E_INVALIDARG;  // not an absolute URI
  rt().record("navigate_called", {{"view", number_}, {"url", url}});
  // Frame 0 is the main frame. The empty options mean no redirects, status 200 and no scripted
  // error.
  navigate(0, url, Json::object());
  return S_OK;
}

HRESULT WebView::NavigateToString(LPCWSTR html) {
  if (HRESULT checked = usable("NavigateToString"); FAILED(checked)) return checked;
  // The markup goes only into the record. The navigation itself is one to about:blank, and that
  // becomes the frame's address when it commits.
  rt().record("navigate_to_string", {{"view", number_}, {"html", narrow(html)}});
  navigate(0, "about:blank", Json::object());
  return S_OK;
}

HRESULT WebView::Reload() {
  if (HRESULT checked = usable("Reload"); FAILED(checked)) return checked;
  // The address is set by commit(), so a reload during an unfinished navigation loads the last
  // committed document's address again, not the one being loaded. Before the first commit it falls
  // back to about:blank.
  navigate(0, frames[0].url.empty() ? "about:blank" : frames[0].url, Json::object());
  return S_OK;
}

HRESULT WebView::Stop() { return usable("Stop"); }

// The counter is static, so ids are unique across all web views and not just within one. It starts
// at 1, which leaves 0 free to mean "nothing in flight" in a node's navigating field.
uint64_t WebView::next_navigation_id() {
  static uint64_t navigation_ids = 0;
  return ++navigation_ids;
}

// RENDER_PROCESS_EXITED: "Any subframes in the WebView will be gone too. A new render process is
// created automatically and navigated to an error page."
void WebView::render_process_exited() {
  // Only first-level frames are passed on, as destroy_frame takes their direct children along. The
  // loop may go on during those calls because nodes are marked and never removed there. Subframes
  // go before the main frame's error page is set up.
  for (auto& [number, node] : frames) {
    if (number != 0 && node.parent == 0) destroy_frame(number);
  }
  show_error_page(0);
}

// The engine's error page replaces the frame's document, under the address it showed, without a
// NavigationStarting (the program started nothing).
void WebView::show_error_page(uint64_t frame) {
  const std::string url = frames[frame].url.empty() ? "about:blank" : frames[frame].url;
  const uint64_t navigation = next_navigation_id();
  // commit() takes the main frame's document settings from this map. Since starting() is not run
  // for an error page, the entry has to be made here.
  if (frame == 0) navigation_settings_[navigation] = settings->values();
  // The frame is claimed at once, not when the commit runs. Any queued step of the older
  // navigation that tests in_flight() therefore stops, and the older one is left with just the
  // cancelled completion queued here.
  if (const uint64_t older = std::exchange(frames[frame].navigating, navigation); older != 0) {
    rt().post("NavigationCompleted", [this, frame, older] {
      completed(frame, older, 0, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    });
  }
  rt().post("SourceChanged", [this, frame, url, navigation] {
    // UNKNOWN has the value 0, and commit() treats any error of 0 or more as an error page. So
    // this document is flagged as one and completes without success.
    commit(frame, url, navigation, 0, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  });
}

// The id is assigned now, but the navigation becomes the frame's current one only when its queued
// first step runs. After two quick calls with ids 5 and 6, step 5 claims the frame, then step 6
// replaces it and queues a cancelled completion for 5.
void WebView::navigate(uint64_t frame, const std::string& url, const Json& options) {
  const uint64_t navigation = next_navigation_id();
  // The chain holds every address in order: the requested one, then the redirects. Address A with
  // redirects B and C gives A, B, C, and starting() goes through indexes 0, 1 and 2 under one
  // navigation id.
  std::vector<std::string> chain{url};
  if (auto redirects = options.find("redirects"); redirects != options.end()) {
    for (const auto& next : *redirects) chain.push_back(next.get<std::string>());
  }
  const bool user = options.value("user_initiated", false);
  const int status = options.value("status", 200);
  // -1 stands for "no error", because 0 is itself a valid web error status.
  const int error = options.value("error", -1);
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
  // This runs from the queue, so the view may have closed or the frame gone since it was posted.
  // Such a navigation ends silently, without a NavigationCompleted.
  auto node = frames.find(frame);
  if (closed || node == frames.end() || node->second.destroyed) return;
  if (index == 0) {
    // Only the first step claims the frame; redirects carry on with the claim. The older
    // navigation's completion is queued, not fired, so it does not interrupt this
    // NavigationStarting.
    if (const uint64_t older = std::exchange(node->second.navigating, navigation); older != 0) {
      rt().post("NavigationCompleted", [this, frame, older] {
        completed(frame, older, 0, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
      });
    }
  } else if (node->second.navigating != navigation) {
    // A newer navigation took the frame between two redirects. It has already queued the cancelled
    // completion for this one, so nothing more is reported here.
    return;
  }
  // The reference points into this call's own copy of the chain, so it stays valid while handlers
  // run. The queued lambdas capture copies instead.
  const std::string& url = chain[index];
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
  // The decision has to be read before Release, which may free the args.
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
  // The settings are saved after the handlers ran, so a change made in a NavigationStarting
  // handler still counts for this document. Each redirect overwrites the entry, and the values at
  // the last step are the ones commit() uses.
  if (frame == 0) navigation_settings_[navigation] = settings->values();
  if (index + 1 < chain.size()) {
    // Each redirect is a queued step of its own, so handlers can cancel it or start something
    // newer in between. With three addresses, indexes 0 and 1 queue a successor and index 2 goes
    // on to load.
    rt().post("NavigationStarting", [this, frame, chain, index, navigation, user_initiated, status, scripted_error] {
      starting(frame, chain, index + 1, navigation, user_initiated, status, scripted_error);
    });
    return;
  }
  // A document of a filtered URL is asked of the program first.
  // A navigation that fails (scripted, or its address listed in "navigation_errors") commits the
  // engine's error page, without asking the program for the document.
  int error = scripted_error;
  // A listed address overrides the error given in the options. Only the last address of the chain
  // is looked up, since earlier ones have returned above, and it must match the key exactly.
  if (auto listed = rt().configuration.find("navigation_errors");
      listed != rt().configuration.end() && listed->is_object() && listed->contains(url)) {
    error = (*listed)[url].get<int>();
  }
  // The test is "0 or more", not "non-zero", so that a status of 0 still leads to the error page.
  if (error >= 0) {
    rt().post("SourceChanged",
              [this, frame, url, navigation, status, error] { commit(frame, url, navigation, status, error); });
    return;
  }
  ResourceRequestInfo request;
  request.url = url;
  request.context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  request.navigation = true;
  request_resource(frame, request, [this, frame, url, navigation, status](Json answer) {
    // The program's answer can replace the scripted status. With 200 scripted and an answer
    // holding status 404, the document commits with 404 and later completes without success. An
    // answer that is not an object, or has no status, keeps the scripted value.
    const int code = answer.is_object() ? answer.value("status", status) : status;
    rt().post("SourceChanged", [this, frame, url, navigation, code] { commit(frame, url, navigation, code, -1); });
  });
}

// Whether `navigation` is still the one in flight in `frame` of an open view.
bool WebView::in_flight(uint64_t frame, uint64_t navigation) {
  auto node = frames.find(frame);
  // Queued steps call this again when they run, because the world may have changed since they were
  // posted. Once completed() has set navigating to 0, it is false for every navigation id, as
  // those start at 1.
  return !closed && node != frames.end() && !node->second.destroyed && node->second.navigating == navigation;
}

bool WebView::document_flag(const std::string& name) const {
  // Until the main frame first commits, the live settings apply. After that the values saved for
  // the current document do, so a changed setting takes effect with the next main-frame document.
  // Subframes are judged by the same values, and an absent flag counts as false.
  return (document_settings_.is_null() ? settings->values() : document_settings_).value(name, false);
}

// Whether `frame` of an open view still shows `document`.
bool WebView::shows(uint64_t frame, uint64_t document) {
  auto node = frames.find(frame);
  // Unlike in_flight(), this ignores which navigation is current. It stays true while a newer
  // navigation is starting and turns false once that one commits, because the commit gives the
  // frame a new document number.
  return !closed && node != frames.end() && !node->second.destroyed && node->second.document == document;
}

void WebView::commit(uint64_t frame, const std::string& url, uint64_t navigation, int status, int error) {
  // Document numbers are shared by all web views and start at 1. The cancelled completions pass 0
  // to say that no document belongs to them.
  static uint64_t documents = 0;
  // A navigation replaced while its commit was queued must not touch the frame, or it would
  // overwrite the address and document of the one that follows.
  if (!in_flight(frame, navigation)) return;
  auto node = frames.find(frame);
  node->second.url = url;
  node->second.document = ++documents;
  const uint64_t document = node->second.document;
  Json run = Json::array();
  for (const auto& script : scripts) {
    // Scripts still listed in pending_scripts_ are left out, so the record names just those that
    // apply to this document.
    if (!pending_scripts_.count(script.first)) run.push_back(narrow(script.first.c_str()));
  }
  rt().record("document", {{"view", number_},
                           {"frame", frame},
                           {"url", url},
                           {"document", document},
                           {"error_page", error >= 0},
                           {"navigation", navigation},
                           {"scripts", run}});
  if (frame == 0) {
    // The switch comes before SourceChanged fires, so a handler that posts a message is already
    // judged by the new document's settings. A subframe's commit leaves these settings alone and
    // raises no SourceChanged.
    document_settings_ = navigation_settings_[navigation];
    auto* source = make<SourceChangedArgs>(true);
    on_SourceChanged.fire("SourceChanged", static_cast<ICoreWebView2*>(this), source);
    source->Release();
  }
  // "`SourceChanged` runs before `ContentLoading` for navigation to a new document": a document that
  // committed gets its ContentLoading even when a newer navigation of the frame started meanwhile
  // (that one cancels only what follows: DOMContentLoaded and a successful NavigationCompleted).
  rt().post("ContentLoading", [this, frame, navigation, document, status, error] {
    if (!shows(frame, document)) return;
    // The node is looked up again, since the lambda carries only numbers. Without a Frame object,
    // a subframe's event is skipped but the chain still goes on to completion.
    auto& found = frames[frame];
    auto* loading = make<ContentLoadingArgs>(navigation, error >= 0);
    if (frame == 0) {
      on_ContentLoading.fire("ContentLoading", static_cast<ICoreWebView2*>(this), loading);
    } else if (found.com) {
      found.com->on_ContentLoading.fire("Frame.ContentLoading", static_cast<ICoreWebView2Frame*>(found.com), loading);
    }
    loading->Release();
    rt().post("DOMContentLoaded", [this, frame, navigation, document, status, error] {
      // The test changes from the document to the navigation at this point. If a newer navigation
      // has claimed the frame, this one stops here and its completion is the cancelled one queued
      // by the newer.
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
        // Success needs both no error and a status below 400. Status 200 succeeds, and 404 fails
        // with UNKNOWN as its web error and 404 as its HTTP status. An error page reports its own
        // error and HTTP status 0.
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
  // A cancelled navigation often completes after a newer one has claimed the frame. If 5 completes
  // while 6 is current, the field must stay 6; clearing it would make in_flight() false for 6 and
  // drop its remaining events. It is cleared before the handlers run.
  if (node->second.navigating == navigation) node->second.navigating = 0;
  if (frame == 0) {
    // The saved settings are no longer needed: commit() has copied them, or the navigation ended
    // without a document.
    navigation_settings_.erase(navigation);
    // extract takes the entry out of the map, so scripts waiting for this navigation are recorded
    // once. If none waited, the handle is empty and the block is skipped. This happens for failed
    // and cancelled navigations too.
    if (auto awaiting = awaiting_document_.extract(navigation)) {
      for (const std::string& script : awaiting.mapped()) record_script(script);
    }
  }
  auto* done = make<NavigationCompletedArgs>(navigation, success, status, http);
  if (frame == 0) {
    on_NavigationCompleted.fire("NavigationCompleted", static_cast<ICoreWebView2*>(this), done);
  } else {
    // The frame's own handlers run first here, the reverse of starting(), where the web view's
    // come first. Both sets share one args object, and the web view's event fires even if the
    // frame has no object.
    if (Frame* com = node->second.com) {
      com->on_NavigationCompleted.fire("Frame.NavigationCompleted", static_cast<ICoreWebView2Frame*>(com), done);
    }
    on_FrameNavigationCompleted.fire("FrameNavigationCompleted", static_cast<ICoreWebView2*>(this), done);
  }
  done->Release();
  // Recorded after the handlers returned, so whatever they record themselves comes before this
  // entry.
  rt().record("navigation_completed", {{"view", number_},
                                       {"frame", frame},
                                       {"navigation", navigation},
                                       {"document", document},
                                       {"success", success},
                                       {"status", int(status)}});
}

}  // namespace webview2_runtime
