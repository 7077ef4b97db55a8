// libsoup 3, which the web view has loaded in this process already; TLS comes from GIO's TLS
// module with the system's trust store, and certificate errors are never accepted. Every request
// runs on a main context of its own, pushed as the calling thread's default, so that the session
// and all its objects live on that one thread and the caller's loop is never run from here. The
// bounds are sources on that context which cancel the transfer; a stop request reaches it through
// a cancellable source, the one object touched from another thread. Redirects are followed here,
// one hop at a time, so that every hop can be held to https.
#include <libsoup/soup.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>

#include "base/excerpt.h"
#include "platform/http.h"
#include "platform/posix/glib_ptr.h"

namespace vorla::platform::http {

namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr gsize PIECE = 64 * 1024;
constexpr auto URI_FLAGS = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

// A source that fires once when its ready time comes; re-armed by setting the time again.
GSourceFuncs alarm_funcs = [] {
  GSourceFuncs funcs{};
  funcs.dispatch = [](GSource* source, GSourceFunc callback, gpointer data) -> gboolean {
    g_source_set_ready_time(source, -1);
    return callback(data);
  };
  return funcs;
}();

// What ended a transfer from outside the network.
enum class Ending { none, stopped, timed_out, stalled };

class Transfer {
 public:
  explicit Transfer(const Request& request)
      : request_(request),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        stop_signal_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_.get());

    stop_source_.reset(g_cancellable_source_new(stop_signal_.get()));
    g_source_set_callback(stop_source_.get(), G_SOURCE_FUNC(+[](GCancellable*, gpointer self) -> gboolean {
                            static_cast<Transfer*>(self)->end(Ending::stopped);
                            return G_SOURCE_REMOVE;
                          }),
                          this, nullptr);
    g_source_attach(stop_source_.get(), context_.get());

    if (request.timeout) {
      deadline_.reset(g_source_new(&alarm_funcs, sizeof(GSource)));
      g_source_set_callback(deadline_.get(), on_alarm<Ending::timed_out>, this, nullptr);
      g_source_set_ready_time(deadline_.get(), g_get_monotonic_time() + micro(*request.timeout));
      g_source_attach(deadline_.get(), context_.get());
    }
    if (request.stall_timeout) {
      stall_.reset(g_source_new(&alarm_funcs, sizeof(GSource)));
      g_source_set_callback(stall_.get(), on_alarm<Ending::stalled>, this, nullptr);
      g_source_attach(stall_.get(), context_.get());
      progress();
    }
  }

  ~Transfer() {
    // Ends whatever is still under way (a body not read to its end) without waiting for it.
    if (session_) soup_session_abort(session_.get());
    stream_.reset();
    message_.reset();
    session_.reset();
    stop_source_.reset();
    deadline_.reset();
    stall_.reset();
    while (g_main_context_pending(context_.get())) g_main_context_iteration(context_.get(), FALSE);
    g_main_context_pop_thread_default(context_.get());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  GCancellable* stop_signal() const { return stop_signal_.get(); }

  std::expected<void, Failure> run(const Handlers& handlers) {
    glib::UriPtr uri(g_uri_parse(request_.url.c_str(), URI_FLAGS, nullptr));
    if (!uri) return failure(Stage::send, "the URL is not valid");
    if (auto refused = only_https(uri.get())) return *refused;

    session_.reset(soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, "proxy-resolver",
                                                 proxy_resolver().get(), nullptr));
    if (!session_) return setup_failure();
    // Bodies arrive as sent: no Accept-Encoding, so that the length bound and Content-Length
    // count the same bytes.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);

    for (int hops = 0;; ++hops) {
      if (auto sent = send(uri.get()); !sent) return std::unexpected(sent.error());
      const auto status = soup_message_get_status(message_.get());
      const char* location =
          soup_message_headers_get_one(soup_message_get_response_headers(message_.get()), "Location");
      const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || !location) break;
      if (hops == MAX_REDIRECTS)
        return failure(Stage::send, "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
      glib::UriPtr next(g_uri_parse_relative(uri.get(), location, URI_FLAGS, nullptr));
      if (!next) return failure(Stage::send, "the redirect's location is not a valid URL");
      if (auto refused = only_https(next.get())) return *refused;
      uri = std::move(next);
      // The redirect's own body is not wanted; its connection goes with it.
      soup_session_abort(session_.get());
      stream_.reset();
      message_.reset();
    }
    return receive(handlers);
  }

 private:
  static gint64 micro(std::chrono::microseconds span) { return span.count(); }

  template <Ending why>
  static gboolean on_alarm(gpointer self) {
    static_cast<Transfer*>(self)->end(why);
    return G_SOURCE_CONTINUE;
  }

  void end(Ending why) {
    if (ending_ == Ending::none) ending_ = why;
    g_cancellable_cancel(cancellable_.get());
  }

  // Something arrived: the stall bound starts again.
  void progress() {
    if (stall_) g_source_set_ready_time(stall_.get(), g_get_monotonic_time() + micro(*request_.stall_timeout));
  }

  // Runs the context until an asynchronous call started by `start` has completed.
  template <class Start>
  glib::ObjectPtr<GAsyncResult> wait(Start start) {
    GAsyncResult* result = nullptr;
    start(
        +[](GObject*, GAsyncResult* done, gpointer out) {
          *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(done));
        },
        &result);
    while (!result) g_main_context_iteration(context_.get(), TRUE);
    return glib::ObjectPtr<GAsyncResult>(result);
  }

  std::unexpected<Failure> failure(Stage stage, const std::string& text, int64_t code = 0) const {
    return std::unexpected(
        Failure{stage, Error{"error sending request for url (" + url_for_error(request_.url) + "): " + text, code}});
  }

  static std::unexpected<Failure> setup_failure() {
    return std::unexpected(Failure{Stage::setup, Error{"the HTTP client could not be set up"}});
  }

  // The failure of a call that ended with `error`: the bound or stop request that cancelled it, or
  // the network's own error.
  std::unexpected<Failure> failed(Stage stage, const GError* error) const {
    switch (ending_) {
      case Ending::stopped:
        return std::unexpected(Failure{stage, Error{"the request was cancelled"}});
      case Ending::timed_out:
        return failure(stage, "the operation timed out");
      case Ending::stalled:
        return failure(stage, "the operation timed out: nothing was received for " +
                                  std::to_string(request_.stall_timeout->count()) + " s");
      case Ending::none:
        break;
    }
    return failure(stage, error ? error->message : "unknown error", error ? error->code : 0);
  }

  std::optional<std::unexpected<Failure>> only_https(GUri* uri) const {
    const std::string scheme = g_uri_get_scheme(uri);
    if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0) return std::nullopt;
    return failure(Stage::send, "Protocol \"" + excerpt(scheme) + "\" not supported");
  }

  // Proxies as the environment names them; none when it names none. The system's proxy
  // resolvers (and their libraries) are never loaded.
  static glib::ObjectPtr<GProxyResolver> proxy_resolver() {
    auto variable = [](std::initializer_list<const char*> names) -> std::string {
      for (const char* name : names) {
        if (const char* value = std::getenv(name); value && *value) return value;
      }
      return {};
    };
    std::string proxy = variable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (proxy.empty()) return nullptr;
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    if (proxy.starts_with("socks5h://")) proxy.replace(0, 7, "socks5");

    std::vector<std::string> ignored;
    const std::string no_proxy = variable({"no_proxy", "NO_PROXY"});
    for (std::size_t start = 0; start <= no_proxy.size();) {
      auto end = no_proxy.find(',', start);
      if (end == std::string::npos) end = no_proxy.size();
      std::string entry = no_proxy.substr(start, end - start);
      entry.erase(0, entry.find_first_not_of(" \t"));
      entry.erase(entry.find_last_not_of(" \t") + 1);
      if (entry == "*") return nullptr;
      if (!entry.empty()) ignored.push_back(std::move(entry));
      start = end + 1;
    }
    std::vector<const char*> hosts;
    for (const auto& host : ignored) hosts.push_back(host.c_str());
    hosts.push_back(nullptr);
    return glib::ObjectPtr<GProxyResolver>(
        g_simple_proxy_resolver_new(proxy.c_str(), const_cast<char**>(hosts.data())));
  }

  std::expected<void, Failure> send(GUri* uri) {
    message_.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri));
    if (!message_) return setup_failure();
    soup_message_set_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message_.get());
    for (const auto& [name, value] : request_.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    g_signal_connect(message_.get(), "network-event",
                     G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self) {
                       // Connected, TLS included: the wait for the answer begins.
                       if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<Transfer*>(self)->progress();
                     }),
                     this);

    auto result = wait([&](GAsyncReadyCallback done, gpointer out) {
      soup_session_send_async(session_.get(), message_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), done, out);
    });
    GError* raw = nullptr;
    stream_.reset(soup_session_send_finish(session_.get(), result.get(), &raw));
    glib::ErrorPtr error(raw);
    if (!stream_) return failed(Stage::send, error.get());
    // An answer that came without TLS is a proxy's refusal of the tunnel, not the server's.
    if (!soup_message_get_tls_peer_certificate(message_.get())) {
      const char* reason = soup_message_get_reason_phrase(message_.get());
      return failure(Stage::send,
                     "the proxy refused the tunnel: " + std::to_string(soup_message_get_status(message_.get())) + " " +
                         excerpt(reason ? reason : ""));
    }
    progress();
    return {};
  }

  std::expected<void, Failure> receive(const Handlers& handlers) {
    SoupMessageHeaders* headers = soup_message_get_response_headers(message_.get());
    Response response;
    response.status = static_cast<int>(soup_message_get_status(message_.get()));
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Response*>(out)->headers.emplace_back(name, value);
        },
        &response);

    auto too_large = [&](Stage stage) {
      return std::unexpected(Failure{stage, Error{too_large_text(*request_.max_body)}, true});
    };
    if (!handlers.on_response(response)) return {};
    // The bound is on a wanted body: an error page that announces much is only skipped.
    const auto announced = announced_length(response);
    if (request_.max_body && announced && *announced > *request_.max_body) return too_large(Stage::send);

    std::size_t received = 0;
    for (;;) {
      auto result = wait([&](GAsyncReadyCallback done, gpointer out) {
        g_input_stream_read_bytes_async(stream_.get(), PIECE, G_PRIORITY_DEFAULT, cancellable_.get(), done, out);
      });
      GError* raw = nullptr;
      glib::BytesPtr piece(g_input_stream_read_bytes_finish(stream_.get(), result.get(), &raw));
      glib::ErrorPtr error(raw);
      if (!piece) return failed(Stage::body, error.get());
      gsize size = 0;
      const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(piece.get(), &size));
      if (size == 0) break;
      progress();
      received += size;
      if (request_.max_body && received > *request_.max_body) return too_large(Stage::body);
      handlers.on_body(std::span(data, size));
    }
    if (announced && received != *announced) return failure(Stage::body, short_body_text(received, *announced));
    return {};
  }

  const Request& request_;
  glib::MainContextPtr context_;               // released last: everything below lives on it
  glib::ObjectPtr<GCancellable> cancellable_;  // ends the transfer; cancelled on this thread only
  glib::ObjectPtr<GCancellable> stop_signal_;  // cancelled by a stop request, from any thread
  SourcePtr stop_source_, deadline_, stall_;
  Ending ending_ = Ending::none;
  glib::ObjectPtr<SoupSession> session_;
  glib::ObjectPtr<SoupMessage> message_;
  glib::ObjectPtr<GInputStream> stream_;
};

}  // namespace

std::expected<void, Failure> get(const Request& request, const Handlers& handlers) {
  if (request.stop.stop_requested()) return std::unexpected(Failure{Stage::send, Error{"the request was cancelled"}});
  auto outcome = [&] {
    Transfer transfer(request);
    StopCallback on_stop(request.stop, [signal = transfer.stop_signal()] { g_cancellable_cancel(signal); });
    return transfer.run(handlers);
  }();
  // The worker thread's malloc arena would keep what the TLS handshake and the trust store freed
  // (about 5 MiB) for the rest of the process: a check runs every six hours.
  malloc_trim(0);
  return outcome;
}

}  // namespace vorla::platform::http
