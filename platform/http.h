// An HTTPS client for the update service. TLS certificates and host names are always verified
// against the system's certificate store; proxies come from the environment. Only https URLs are
// fetched and redirects never leave https, so that nobody on the path can answer in plain text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace vorla::platform::http {

using Header = std::pair<std::string, std::string>;

// Header names are compared without regard to (ASCII) case.
bool same_header_name(std::string_view a, std::string_view b);

struct Request {
  std::string url;
  std::vector<Header> headers;  // sent as given; User-Agent among them
  StopToken stop;               // a stop request ends the transfer at once
  // Bounds for an answer from a server nobody here controls; none when not given.
  std::optional<std::chrono::milliseconds> timeout = {};   // for the whole request, body included
  std::optional<std::chrono::seconds> stall_timeout = {};  // no byte received for this long (connecting too)
  std::optional<std::size_t> max_body = {};                // a longer wanted body ends the request
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response (after redirects), names as sent

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where a request failed: the client could not be set up, no response arrived (connection, name
// resolution, TLS, cancellation) or it announced a body longer than `max_body`, or the body could
// not be read after the response began. A body shorter than its Content-Length is a failure too.
enum class Stage { setup, send, body };

// A failed request. More than a vorla::Error because the callers act on where and how it failed:
// the update check tries its next endpoint only when no response came (`send`), and the download
// names the package in the text of a body past its bound (`too_large`).
struct Failure {
  Stage stage;
  Error error;
  bool too_large = false;  // the body passed `max_body`
};

// The length the response gives its body: its Content-Length, unless a transfer coding frames the
// body instead; UINT64_MAX for a number too large to hold. None when it gives none.
std::optional<uint64_t> announced_length(const Response& response);

// The total length from a Content-Length value, as the update's download reports its progress:
// visible ASCII that reads as an unsigned decimal number, a leading "+" allowed. (The client's own
// framing reads the header by announced_length.)
std::optional<uint64_t> content_length(std::string_view value);

// The canonical reason phrase of an HTTP status ("Not Found"), "<unknown status code>" for others.
std::string_view reason_phrase(int status);

// The text of a body longer than `max_body`.
std::string too_large_text(std::size_t max_body);
// The text of a body that ended before its announced length.
std::string short_body_text(uint64_t received, uint64_t announced);
// The URL as an error text quotes it: a short excerpt, since the server may have chosen it.
std::string url_for_error(std::string_view url);

struct Handlers {
  // Called once with the final response's status and headers; false skips its body.
  std::function<bool(const Response&)> on_response;
  // Each piece of the body, in order.
  std::function<void(std::span<const uint8_t>)> on_body;
};

// A GET request. Redirects are followed, to https URLs only.
std::expected<void, Failure> get(const Request& request, const Handlers& handlers);

}  // namespace vorla::platform::http
