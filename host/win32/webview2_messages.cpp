// Page calls: read inside the engine's WebMessageReceived, attributed to the document that sent
// them, served from the loop, and answered only into that document while its frame shows it.
#include <atomic>

#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::to_wide;

namespace {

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

}  // namespace

// Posts `json` to `document` while its frame shows it. The engine drops a post whose document has
// gone by the time it would arrive, so nothing reaches the next document.
bool post_to_document(ContentState& state, DocumentRef document, const std::string& json) {
  if (!state.ready || !state.documents.is_current(document)) return false;
  const std::wstring message = to_wide(json);
  if (document.frame == TOP_FRAME) return SUCCEEDED(state.webview->PostWebMessageAsJson(message.c_str()));
  auto frame = state.frames.find(document.frame);
  return frame != state.frames.end() && SUCCEEDED(frame->second.frame->PostWebMessageAsJson(message.c_str()));
}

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

void attach_messages(ICoreWebView2* webview, const Current& current) {
  EventRegistrationToken token;
  webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>([current](ICoreWebView2*,
                                                                     ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (auto state = current()) receive_call(state, TOP_FRAME, args);
        return S_OK;
      }).get(),
      &token);
}

}  // namespace vorla::host::win32::webview2_layer
