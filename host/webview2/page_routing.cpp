/*
 * Keeps track of which document each frame shows and turns posts, replies, scripts and addresses
 * into the forms that the page and the engine exchange. An incoming post is parsed into an id, key
 * and body, and its sender is matched by origin against the registry, which yields a frame and
 * generation. That pair stays valid until the frame starts another document or goes away, so it
 * can be checked again before an answer is sent. The remaining functions hold no state: their
 * results follow from their arguments alone.
 */
#include "host/webview2/page_routing.h"

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace vorla::host::webview2 {

// The top frame exists from the start, with generation 0, so attribute() finds no sender there
// until document_started() has run.
DocumentRegistry::DocumentRegistry() { frames_[TOP_FRAME] = {}; }

uint64_t DocumentRegistry::frame_created() {
  const uint64_t frame = next_frame_++;
  frames_[frame] = {};
  return frame;
}

void DocumentRegistry::frame_destroyed(uint64_t frame) {
  if (frame != TOP_FRAME) frames_.erase(frame);
}

// Generations are counted across all frames, not per frame: if the top frame shows 1 and a child
// frame 2, the top frame's next document is 3. References to 1 are stale from then on. A frame
// that is not registered is ignored.
void DocumentRegistry::document_started(uint64_t frame, std::string url) {
  auto found = frames_.find(frame);
  if (found == frames_.end()) return;
  found->second = {next_generation_++, std::move(url)};
}

// The generation stays as it is, so references to the frame's document remain current, but
// attribute() compares senders with the new URL from now on.
void DocumentRegistry::url_changed(uint64_t frame, std::string url) {
  auto found = frames_.find(frame);
  if (found != frames_.end()) found->second.url = std::move(url);
}

std::optional<DocumentRef> DocumentRegistry::attribute(uint64_t frame, std::string_view source_url) const {
  auto found = frames_.find(frame);
  // Generation 0: no document has started there yet, so none can have sent anything.
  if (found == frames_.end() || found->second.generation == 0) return std::nullopt;
  // Only origins are compared, so a sender URL that differs just in path or fragment still
  // matches.
  if (origin_key(source_url) != origin_key(found->second.url)) return std::nullopt;
  return DocumentRef{frame, found->second.generation};
}

std::optional<DocumentRef> DocumentRegistry::unknown_document(uint64_t frame) const {
  auto found = frames_.find(frame);
  if (found == frames_.end() || found->second.generation == 0 || !found->second.url.empty()) return std::nullopt;
  return DocumentRef{frame, found->second.generation};
}

// The check for 0 matters because a frame without a document also holds generation 0 and would
// otherwise equal a default DocumentRef.
bool DocumentRegistry::is_current(DocumentRef document) const {
  auto found = frames_.find(document.frame);
  return found != frames_.end() && document.generation != 0 && found->second.generation == document.generation;
}

std::optional<DocumentRef> DocumentRegistry::current(uint64_t generation) const {
  if (generation == 0) return std::nullopt;
  // At most one frame can hold a given generation, so the first match is the answer.
  for (const auto& [frame, state] : frames_) {
    if (state.generation == generation) return DocumentRef{frame, generation};
  }
  return std::nullopt;
}

std::string origin_key(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return "invalid:" + std::string(url);
  url::Origin origin = parsed->origin();
  if (!origin.opaque) return origin.serialize();
  if (!parsed->is_special() && !parsed->hostname().empty()) {
    return std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  }
  return parsed->href();
}

std::optional<PagePost> parse_page_post(std::string_view json) {
  if (json.size() > MAX_PAGE_POST_BYTES) return std::nullopt;
  auto value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // A failed parse yields a discarded value, which is not an object either, so malformed JSON ends
  // here too.
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto key = value.find("key");
  auto body = value.find("body");
  // Negative and fractional ids are refused, since the id is read as an unsigned 64-bit number.
  if (id == value.end() || !id->is_number_unsigned() || key == value.end() || !key->is_string() ||
      body == value.end() || !body->is_string()) {
    return std::nullopt;
  }
  // The flag is optional: if it is absent or not a boolean, it reads as false and the post is
  // still accepted.
  auto opaque = value.find("opaqueOrigin");
  return PagePost{id->get<uint64_t>(), key->get<std::string>(), body->get<std::string>(),
                  opaque != value.end() && opaque->is_boolean() && opaque->get<bool>()};
}

std::string reply_message(uint64_t id, bool ok, std::string_view json) {
  // Unlike an event, the result goes in as a JSON string and is escaped: id 7 with the text [1]
  // gives {"id":7,"json":"[1]","ok":true}. dump() throws if the text is not valid UTF-8.
  return nlohmann::json{{"id", id}, {"ok", ok}, {"json", json}}.dump();
}

std::string event_message(uint64_t handler, std::string_view event) {
  // The event is the host's own JSON text: it goes in as it is.
  return "{\"handler\":" + std::to_string(handler) + ",\"event\":" + std::string(event) + "}";
}

std::string top_document_only(std::string_view script) {
  // A block, not a function: the script's var and function declarations stay global and `this`
  // stays the window. The line break keeps a final line comment from swallowing the brace.
  std::string wrapped = "if (window === window.top) {\n";
  wrapped += script;
  wrapped += "\n}\n";
  return wrapped;
}

std::string document_created_script(std::string_view transport, const std::vector<std::string>& top_scripts) {
  std::string script(transport);
  for (const std::string& top : top_scripts) {
    // The line break ends a line comment left open by the text before, and the semicolon ends a
    // statement left without one.
    script += "\n;try {\n";
    script += top_document_only(top);
    script += "} catch (e) { console.error(e); }\n";
  }
  return script;
}

bool loads_in_web_view(std::string_view url, std::string_view local_scheme) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data") return true;
  if (!local_scheme.empty() && scheme == local_scheme) return true;
  // Not the engine's own about: pages (its settings, flags).
  return scheme == "about" && parsed->pathname() == "blank";
}

bool same_address(std::string_view requested, std::string_view reported) {
  if (requested == reported) return true;
  auto a = url::Url::parse(requested);
  auto b = url::Url::parse(reported);
  return a && b && a->href() == b->href();
}

std::string navigation_error_text(int web_error_status) {
  // In the order of the engine's enumeration.
  static constexpr std::string_view REASONS[] = {
      "an unknown error",
      "the server's certificate is for another name",
      "the server's certificate has expired",
      "the client certificate has errors",
      "the server's certificate has been revoked",
      "the server's certificate is not valid",
      "the server cannot be reached",
      "the connection timed out",
      "the server's response is not valid HTTP",
      "the connection was aborted",
      "the connection was reset",
      "the network connection was lost",
      "cannot connect to the server",
      "the host name could not be resolved",
      "the navigation was cancelled",
      "a redirect failed",
      "an unexpected error",
      "the server asks for credentials",
      "the proxy asks for credentials",
  };
  // The status is the index into the table: 7 gives "the connection timed out", while -1 or 19
  // falls back to the unknown error.
  const std::string_view reason =
      web_error_status >= 0 && web_error_status < int(std::size(REASONS)) ? REASONS[web_error_status] : REASONS[0];
  return "the page could not be loaded: " + std::string(reason);
}

LocalOriginResponse local_origin_response(std::string_view request_url, std::string_view scheme,
                                          const std::function<LocalResponse(std::string_view path)>& serve) {
  auto parsed = url::Url::parse(request_url);
  if (!parsed || parsed->scheme() != scheme || !serve) {
    return {404, "Not Found", "Content-Type: text/plain; charset=utf-8", "not served"};
  }
  std::string_view path = parsed->pathname();
  LocalResponse served = serve(path.empty() ? "/" : path);
  // Whatever `serve` returns is sent with status 200; 404 is left to requests that never reach it.
  return {200, "OK",
          "Content-Type: " + served.content_type + "\r\nAccess-Control-Allow-Origin: " + origin_key(request_url),
          std::move(served.body)};
}

}  // namespace vorla::host::webview2
