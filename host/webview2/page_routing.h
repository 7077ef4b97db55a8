// The portable rules of the WebView2 content layer: which document a page call belongs to, where
// its reply may go, how the initialisation scripts are kept to the top document and how the local
// origin answers. The Win32 side (host/win32/webview2_content.cpp) only carries them out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend.h"

namespace vorla::host::webview2 {

// Frames of one web view: the top frame, then each frame the engine reports, numbered from 1.
inline constexpr uint64_t TOP_FRAME = 0;

// One document: the frame that shows it and which of that frame's documents it is.
struct DocumentRef {
  uint64_t frame = TOP_FRAME;
  uint64_t generation = 0;
  bool operator==(const DocumentRef&) const = default;
};

// What the engine has told about the documents of one web view. A page call is attributed to the
// document its frame shows when it arrives, and only if the engine's URL of the sender belongs to
// that document's origin: a document that has been replaced (its unload handlers still run, and its
// messages can arrive after the next document has started) speaks for nobody.
class DocumentRegistry {
 public:
  DocumentRegistry();
  // A frame of the top document; returns its number.
  uint64_t frame_created();
  void frame_destroyed(uint64_t frame);
  // A new document has started loading in `frame` (the engine's ContentLoading), at `url`.
  void document_started(uint64_t frame, std::string url);
  // The URL of the frame's current document changed without a new document (history API,
  // fragment), or the navigation that will bring the next one moved on (redirect).
  void url_changed(uint64_t frame, std::string url);

  // The document that sent a message which the engine reports with `source_url` on `frame`;
  // nothing when the sender is not (or no longer) the frame's current document.
  std::optional<DocumentRef> attribute(uint64_t frame, std::string_view source_url) const;
  // The frame's current document when the engine never told its URL (it committed without a
  // navigation the layer saw start): a call from it can be judged by nothing, only refused.
  std::optional<DocumentRef> unknown_document(uint64_t frame) const;
  // True while `document` is what its frame shows.
  bool is_current(DocumentRef document) const;
  // The document numbered `generation` (its number for the host), while its frame shows it.
  std::optional<DocumentRef> current(uint64_t generation) const;

 private:
  struct Frame {
    uint64_t generation = 0;
    std::string url;
  };
  std::map<uint64_t, Frame> frames_;
  uint64_t next_frame_ = 1;
  uint64_t next_generation_ = 1;
};

// Origins are compared by this key: the serialised origin, scheme and host for a URL of a
// non-special scheme with a host (the local origin), else the whole URL (opaque origins are only
// ever equal to themselves).
std::string origin_key(std::string_view url);

// A page call as the page's transport script posts it:
// {"id": <number>, "key": <string>, "body": <string>, "opaqueOrigin": <bool>}.
struct PagePost {
  uint64_t id = 0;
  std::string key;
  std::string body;
  // The transport found the document's origin opaque before any page script ran: the call is then
  // judged as from "null". A post can only lose admission by it, and without the key (which only
  // the transport carries) a post is refused anyway.
  bool opaque_origin = false;
};
// The transport script refuses a call whose key and body exceed this many UTF-16 units in the page.
inline constexpr std::size_t MAX_CALL_LENGTH = 2 << 20;
// A post is ignored before anything is parsed when it is longer than the largest the transport can
// send: every unit escaped as JSON (\uXXXX, six bytes), with room for the rest of the post. So no
// call the transport let through goes unanswered; the host applies its own, smaller limit then.
inline constexpr std::size_t MAX_PAGE_POST_BYTES = 6 * MAX_CALL_LENGTH + 4096;
std::optional<PagePost> parse_page_post(std::string_view json);

// The reply to call `id`, as the transport script expects it (the result as JSON text).
std::string reply_message(uint64_t id, bool ok, std::string_view json);
// One event for the page listener `handler`; `event` is the event's JSON text.
std::string event_message(uint64_t handler, std::string_view event);

// Makes a document-created script run in top-level documents only (the engine runs such scripts
// in every frame). The script stays a script: `this`, var and function declarations are as before.
std::string top_document_only(std::string_view script);

// The one script added to run at every document's creation: the transport, then each script in
// order for the top document only. One script, so that their order rests on nothing the engine
// leaves open; one script's exception does not keep the next from running.
std::string document_created_script(std::string_view transport, const std::vector<std::string>& top_scripts);

// Whether a top-level navigation to `url` may load in the web view: the documents the engine
// renders itself (http, https, blob:, data:, about:blank) and the local origin. Other schemes
// would leave the web view for another program (file: too: the engine would show the machine's files).
bool loads_in_web_view(std::string_view url, std::string_view local_scheme);

// Whether the engine's `reported` address is `requested` (both as the URL parser writes them).
bool same_address(std::string_view requested, std::string_view reported);

// Why a navigation failed, from the engine's web error status (COREWEBVIEW2_WEB_ERROR_STATUS).
std::string navigation_error_text(int web_error_status);

// The answer to one request of the local origin.
struct LocalOriginResponse {
  int status = 200;
  std::string reason;
  std::string headers;  // "Name: value" lines separated by CR LF
  std::string body;
};
// Serves `request_url` when it belongs to `scheme`: the path, still percent-encoded, goes to
// `serve` ("/" for an empty one). Anything else is 404. Answers allow the request's own origin
// (the local origin's fetches are cross-origin requests to the engine, a custom scheme).
LocalOriginResponse local_origin_response(std::string_view request_url, std::string_view scheme,
                                          const std::function<LocalResponse(std::string_view path)>& serve);

}  // namespace vorla::host::webview2
