// An HTTP(S) client for the update service. TLS certificates and host names are always verified
// against the system's certificate store; proxies come from the environment; no time-out is set.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorla::platform::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string url;
  std::vector<Header> headers;  // sent as given; User-Agent among them
  std::stop_token stop;         // a stop request ends the transfer at once
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response (after redirects), names as sent

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where a request failed: the client could not be set up, no response arrived (connection, name
// resolution, TLS, cancellation), or the body could not be read after the response began.
enum class Stage { setup, send, body };

struct Failure {
  Stage stage;
  Error error;
};

struct Handlers {
  // Called once with the final response's status and headers; false skips its body.
  std::function<bool(const Response&)> on_response;
  // Each piece of the body, in order.
  std::function<void(std::span<const uint8_t>)> on_body;
};

// A GET request. Redirects are followed (http and https only).
std::expected<void, Failure> get(const Request& request, const Handlers& handlers);

}  // namespace vorla::platform::http
