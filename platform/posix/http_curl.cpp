// libcurl over its multi interface, so that a stop request can wake a transfer that waits for
// the network. libcurl's defaults give what the interface promises: the system CA bundle, peer
// and host verification on, proxies from the environment; https is the only protocol it may use,
// for the request and for every redirect.
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/http.h"

namespace vorla::platform::http {

namespace {

// Built as a function-local static in get(), so curl_global_init runs once, ahead of the first
// handle, and concurrent first callers wait for it.
struct Global {
  Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one request, shared by the two callbacks and get(). It lives on get()'s stack, so
// the pointer libcurl holds is good only while get() runs. The flags record why on_body stopped
// the transfer, since libcurl reports the same write error for a declined body and for one that is
// too long.
struct Transfer {
  const Handlers* handlers;
  std::optional<std::size_t> max_body;
  Response response;
  bool delivered = false;  // on_response has run
  bool skipped = false;    // on_response declined the body
  bool too_large = false;  // the body passed max_body
  std::size_t received = 0;

  // Must run once per request; both callers test `delivered` first. By then on_header has
  // collected the status and headers of the final response.
  bool deliver() {
    delivered = true;
    skipped = !handlers->on_response(response);
    return !skipped;
  }
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// libcurl calls this for each header line, the status line and the closing blank line included;
// the blank one has no colon and is passed over. Returning anything but the full byte count would
// make libcurl fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect or an interim one): only the last one's headers count.
    transfer.response.headers.clear();
    transfer.response.status = 0;
    // Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 4, 40, 404,
    // and "HTTP/2 200" works the same way. A line without a space leaves the status at 0.
    if (auto space = line.find(' '); space != std::string_view::npos) {
      for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        transfer.response.status = transfer.response.status * 10 + (c - '0');
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.delivered) {
    // Headers are complete once the final response's body begins.
    if (!transfer.deliver()) return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.skipped) return CURL_WRITEFUNC_ERROR;
  // Counted before the check, so the piece that crosses the bound is never handed on. With
  // max_body 10 and two pieces of 6 bytes, the first is delivered and the second makes 12 and
  // stops the transfer; exactly 10 bytes would pass.
  transfer.received += size * count;
  if (transfer.max_body && transfer.received > *transfer.max_body) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.handlers->on_body(std::span(reinterpret_cast<const uint8_t*>(data), size * count));
  return size * count;
}

std::unexpected<Failure> failure(Stage stage, std::string text, int64_t code = 0) {
  return std::unexpected(Failure{stage, Error{std::move(text), code}});
}

}  // namespace

// Blocks until the transfer ends, and both handlers run on the calling thread, from inside
// curl_multi_perform or, for on_response without a body, at the very end.
std::expected<void, Failure> get(const Request& request, const Handlers& handlers) {
  static Global global;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failure(Stage::setup, "the HTTP client could not be set up");

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // Returns the list's head, or null with the old list untouched and still owned by `headers`.
    // On success the head is usually the pointer already owned, so it has to be released before
    // the reset, which would otherwise free the list just extended.
    auto* list = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!list) return failure(Stage::setup, "the HTTP client could not be set up");
    (void)headers.release();
    headers.reset(list);
  }

  Transfer transfer{&handlers, request.max_body, {}};
  // Starts empty, so that an empty string later means libcurl wrote no detail.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  // The chain stops at the first option libcurl refuses, and get() then fails in setup instead of
  // running without, say, the https restriction. CURLOPT_NOSIGNAL keeps libcurl from using signals
  // for its timeouts, which a process with several threads needs.
  bool configured = curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (request.timeout) {
    configured = configured && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count())) ==
                                   CURLE_OK;
  }
  if (request.stall_timeout) {
    // Less than one byte a second over the whole span is no progress at all.
    const long seconds = std::max(1L, static_cast<long>(request.stall_timeout->count()));
    // The span is raised to at least 1 because libcurl takes 0 for the low speed time as no check
    // at all. Connecting is bounded by the same span.
    configured = configured && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, seconds) == CURLE_OK;
  }
  if (request.max_body) {
    // Refused before the body when the announced length is already too long.
    configured = configured && curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                                                static_cast<curl_off_t>(*request.max_body)) == CURLE_OK;
  }
  if (!configured || curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return failure(Stage::setup, "the HTTP client could not be set up");

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    CURLM* m = multi.get();
    // The callback only wakes the poll; the loop decides about cancelling. Its scope ends before
    // the handles are cleaned up, and its destructor waits for a call in progress, so no wakeup
    // can reach a freed handle.
    std::stop_callback wake(request.stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Tested ahead of the stop request, so a transfer that finished in this very step counts as
      // finished, not cancelled.
      if (!running) break;
      if (request.stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // A wakeup that comes between the stop check and this call is remembered and makes the poll
      // return at once. The 60 seconds are only an upper limit: traffic and libcurl's own timers
      // end the wait sooner.
      if (curl_multi_poll(m, nullptr, 0, 60'000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    int queued = 0;
    // curl_multi_perform reports only trouble with the multi handle; how the transfer itself ended
    // is found in this message.
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  // A timeout while waiting for headers is a send failure, the same timeout after on_response has
  // run a body failure.
  const Stage late = transfer.delivered ? Stage::body : Stage::send;
  if (cancelled) return failure(late, "the request was cancelled");
  // Has to come before the look at `result`: declining the body ended the transfer with a write
  // error, yet for the caller it is a success.
  if (transfer.skipped) return {};
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    // max_body is set on both ways in here: on_body tests it, and libcurl was given a size limit
    // only when it exists.
    auto failed = failure(late, too_large_text(*request.max_body));
    failed.error().too_large = true;
    return failed;
  }
  if (result != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(result);
    return failure(late, "error sending request for url (" + url_for_error(request.url) + "): " + text, result);
  }
  if (!transfer.delivered) transfer.deliver();  // a response without a body
  return {};
}

}  // namespace vorla::platform::http
