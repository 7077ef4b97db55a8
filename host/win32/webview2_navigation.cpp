// Navigation and frames: which request a navigation answers, which document (with which URL)
// each frame shows, and links to other programs, which the core decides, never the engine.
#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::to_wide;

namespace {

// A navigation's id and where it goes; NavigationStarting comes again for each redirect.
void remember_navigation(std::map<uint64_t, std::string>& navigations, ICoreWebView2NavigationStartingEventArgs* args) {
  UINT64 id = 0;
  LPWSTR uri = nullptr;
  // Both values are read before the map is touched, so a failed call leaves no half-filled entry.
  if (FAILED(args->get_NavigationId(&id)) || FAILED(args->get_Uri(&uri))) return;
  // Assignment, not insertion: a redirect keeps the navigation's id, so its new address must
  // replace the old one. If navigation 7 starts for page A and is redirected to page B, the map
  // ends with 7 pointing to B alone.
  navigations[id] = take_string(uri);
}

// The URL of the navigation whose document is now loading; `fallback` when the engine did not say.
std::string committed_url(std::map<uint64_t, std::string>& navigations, ICoreWebView2ContentLoadingEventArgs* args,
                          std::string fallback) {
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id))) return fallback;
  auto found = navigations.find(id);
  if (found == navigations.end()) return fallback;
  // The URL is moved out and its entry erased, so each remembered URL is handed out once; asking
  // again for the same id gives `fallback`.
  std::string url = std::move(found->second);
  navigations.erase(found);
  return url;
}

// Clears what committed_url did not take: a navigation that ends without loading content would
// otherwise leave its URL in the map. Erasing an id that is already gone does nothing, so the
// usual order, content first and completion after, needs no check.
template <class Method>
void forget_navigation(std::map<uint64_t, std::string>& navigations, Method* args) {
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id))) navigations.erase(id);
}

// A link the engine will not launch goes to the core's check, from the loop.
void hand_over_link(const ContentState& state, std::string url) {
  // The queued task holds only a weak reference, so a waiting link does not keep a destroyed
  // window's state alive. shared_from_this needs the state to be owned by a shared_ptr already.
  std::weak_ptr<const ContentState> weak = state.shared_from_this();
  state.post([weak, url = std::move(url)] {
    auto state = weak.lock();
    // Tested when the task runs, not when it is queued, since the window can close in between.
    if (state && !state->closed && state->settings->on_external_link) {
      state->settings->on_external_link(ExternalLink{state->spec.window_label, url});
    }
  });
}

// Gives a new child frame its id and hooks its events. A frame without ICoreWebView2Frame2, the
// interface that carries the navigation and message events, gets no id and no handlers.
void track_frame(const std::shared_ptr<ContentState>& state, ICoreWebView2Frame* created) {
  ComPtr<ICoreWebView2Frame2> frame;
  if (!created || FAILED(ComPtr<ICoreWebView2Frame>::retain(created).query(frame))) return;
  // One id serves as the key in both `documents` and `frames`; the Destroyed handler below has to
  // remove it from both.
  const uint64_t id = state->documents.frame_created();
  state->frames[id] = {frame, {}};
  std::weak_ptr<ContentState> weak = state;
  // The state can outlive its web view, which recovery may rebuild. Keeping the number from now
  // lets a late event of an old web view's frame be told apart and dropped.
  const uint64_t incarnation = state->incarnation;
  // Looks the frame up afresh for each event, and gives nothing once the state, the incarnation or
  // the entry is gone. The shared_ptr travels with the raw pointer because the pointer leads into
  // the state's own map: the state must stay alive for as long as the handler uses it.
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
          // There is no source to ask for here, unlike for the top document, so a frame whose
          // navigation was not remembered starts its document with an empty URL.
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
        // The frame's id goes along, so the call is tied to this frame's document and not to the
        // top one.
        if (auto [state, found] = frame_of(); found) receive_call(state, id, args);
        return S_OK;
      }).get(),
      &token);
  frame->add_Destroyed(handler<ICoreWebView2FrameDestroyedEventHandler>([frame_of, id](ICoreWebView2Frame*, IUnknown*) {
                         if (auto [state, found] = frame_of(); found) {
                           state->documents.frame_destroyed(id);
                           // Last, because erasing the entry leaves `found` dangling and drops the
                           // stored reference to the frame.
                           state->frames.erase(id);
                         }
                         return S_OK;
                       }).get(),
                       &token);
}

}  // namespace

// The requested navigation ended without its document: its caller hears from the loop, unless
// the window goes first.
void navigation_failed(ContentState& state, std::string reason) {
  // Without a pending request there is nothing to report. As the request is cleared below, two
  // failures of one navigation, such as a dead process and then its NavigationCompleted, reach the
  // caller once.
  if (!state.requested) return;
  // Taken out first, since the reset destroys the request and the callback with it.
  auto failed = std::move(state.requested->failed);
  state.requested.reset();
  if (!failed) return;
  std::weak_ptr<const ContentState> weak = state.shared_from_this();
  state.post([weak, failed = std::move(failed), reason = std::move(reason)] {
    if (auto state = weak.lock(); state && !state->closed) failed(Error{reason});
  });
}

// Gives an empty string when the engine cannot tell the address.
std::string current_source(ICoreWebView2* webview) {
  LPWSTR source = nullptr;
  if (FAILED(webview->get_Source(&source))) return {};
  return take_string(source);
}

// Hooks the events of the top document. NavigationStarting ties a pending request to a navigation
// id, ContentLoading settles it once a real document arrives, and NavigationCompleted settles
// whatever is still open. Each handler asks `current` for the state and leaves it alone when there
// is none.
void attach_navigation(const std::shared_ptr<ContentState>& state, const Current& current) {
  ICoreWebView2* webview = state->webview.get();
  EventRegistrationToken token;

  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>([current](ICoreWebView2*,
                                                                     ICoreWebView2NavigationStartingEventArgs* args) {
        auto state = current();
        if (!state) return S_OK;
        LPWSTR uri = nullptr;
        if (FAILED(args->get_Uri(&uri))) return S_OK;
        std::string url = take_string(uri);
        // Only a request that has no id yet can claim a navigation, and only one that starts at
        // the requested address. If page A was requested and a script first goes to page B, B is
        // passed over and the request waits for A. Redirects are excluded because they continue a
        // navigation that started elsewhere.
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
              // Cancelled before anything is looked up, so the engine launches nothing even when
              // the window is gone or the address cannot be read.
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
        // For an error page the request stays pending, so that NavigationCompleted can still
        // report the failure with its status. For a real document it ends here, callback included,
        // and a later failure of the same navigation is no longer reported.
        if (state->requested && state->requested->id && SUCCEEDED(args->get_NavigationId(&id)) &&
            id == *state->requested->id && SUCCEEDED(args->get_IsErrorPage(&error_page)) && !error_page) {
          state->requested.reset();
        }
        // current_source is only the fallback, for a navigation whose start was not remembered.
        std::string url = committed_url(state->top_navigations, args, current_source(sender));
        state->last_url = url;
        state->documents.document_started(TOP_FRAME, std::move(url));
        // Scripts asked for before there was a document wait in pending_scripts. The exchange sets
        // the flag and tells its old value, so they run in the first document and not again in the
        // next. The list is emptied before the first of them runs.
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
        // Done for every navigation, before the test below leaves early for those nobody
        // requested.
        forget_navigation(state->top_navigations, args);
        UINT64 id = 0;
        if (!state->requested || !state->requested->id || FAILED(args->get_NavigationId(&id)) ||
            id != *state->requested->id) {
          return S_OK;
        }
        BOOL success = FALSE;
        // Keeps a defined value for the error text should get_WebErrorStatus fail.
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        if (SUCCEEDED(args->get_IsSuccess(&success)) && success) {
          // A request still open on success had no ContentLoading to clear it; it is met all the
          // same, so its failure callback is dropped unused.
          state->requested.reset();
        } else {
          args->get_WebErrorStatus(&status);
          navigation_failed(*state, webview2::navigation_error_text(int(status)));
        }
        return S_OK;
      }).get(),
      &token);
  // The address can also change without a new document, for instance by a fragment or
  // history.pushState. So this updates the URL of the document already known and starts none.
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
}

// Needs ICoreWebView2_4, the interface that announces frames. track_frame queries its own
// reference, so the local one can end with the handler.
void attach_frames(ICoreWebView2_4* with_frames, const Current& current) {
  EventRegistrationToken token;
  with_frames->add_FrameCreated(
      handler<ICoreWebView2FrameCreatedEventHandler>([current](ICoreWebView2*,
                                                               ICoreWebView2FrameCreatedEventArgs* args) {
        ComPtr<ICoreWebView2Frame> frame;
        if (auto state = current(); state && SUCCEEDED(args->get_Frame(frame.put()))) {
          track_frame(state, frame.get());
        }
        return S_OK;
      }).get(),
      &token);
}

}  // namespace vorla::host::win32::webview2_layer
