// The HTTP client itself against the demo release server: redirects it follows by hand, a stop
// request from another thread, and proxies taken from the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "tests/unit/updates/release_server.h"

namespace vorla::platform::http {
namespace {

using test_support::ReleaseServer;

// Tests the HTTP client's get() against a local TLS server and, for proxies and silent peers, a
// bare socket. fetch() runs one request and gathers result, last status and body in a Fetched,
// whose text() gives the error message or "ok". Failures carry a stage: send for what goes wrong
// before the final response arrives, body for what goes wrong while its content is read.
// Certificates and proxies are chosen through environment variables, so tests set them just before
// the server or request that needs them and put them back at once.
struct Fetched {
  std::expected<void, Failure> result;
  int status = 0;
  std::string body;
  std::string text() const { return result ? "ok" : result.error().error.message; }
};

Request at(std::string url, StopToken stop = {}) { return {std::move(url), {}, std::move(stop)}; }

Fetched fetch(const Request& request) {
  Fetched out;
  out.result = get(request, {[&](const Response& response) {
                               out.status = response.status;
                               return true;
                             },
                             [&](std::span<const uint8_t> piece) { out.body.append(piece.begin(), piece.end()); }});
  return out;
}

TEST(Http, RedirectsAreFollowedToTenHopsAndNoFurther) {
  ReleaseServer server;
  server.put("file.json", "[1]");
  // Ten hops reach the file; the eleventh below is one too many.
  auto followed = fetch(at(server.url("redirect/10/file.json")));
  ASSERT_TRUE(followed.result) << followed.text();
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "[1]");

  auto endless = fetch(at(server.url("redirect/11/file.json")));
  ASSERT_FALSE(endless.result);
  EXPECT_EQ(endless.result.error().stage, Stage::send);
  // The message names the URL first asked for, not the hop at which the client gave up.
  EXPECT_EQ(endless.text(), "error sending request for url (" + server.url("redirect/11/file.json") +
                                "): Maximum (10) redirects followed");
}

// A server whose certificate is self-signed, or issued by the trusted test CA for another name.
TEST(Http, CertificatesThatDoNotProveTheServerAreRefused) {
  const std::filesystem::path ca = std::getenv("VORLA_TEST_CA");
  test_support::TempDir dir;
  const auto file = [&](const std::string& name) { return (dir.path() / name).string(); };
  // The common beginning of both commands; -nodes leaves the key without a passphrase, so that the
  // server can load it.
  const std::vector<std::string> new_key = {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes"};
  auto self_signed = new_key;
  // Names the right address, so only the missing trust in its issuer can cause the refusal.
  self_signed.insert(self_signed.end(),
                     {"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", file("self.key"), "-out", file("self.crt")});
  ASSERT_EQ(test_support::run(self_signed), 0);
  auto other_name = new_key;
  // Without -x509 this makes a signing request, which the test CA signs below: a trusted issuer,
  // but the wrong name.
  other_name.insert(other_name.end(),
                    {"-subj", "/CN=other.example", "-keyout", file("other.key"), "-out", file("other.csr")});
  ASSERT_EQ(test_support::run(other_name), 0);
  // openssl x509 -req takes extensions from this file; those in a request are not copied by
  // default.
  test_support::write_file(file("other.ext"), "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n");
  ASSERT_EQ(test_support::run({"openssl", "x509", "-req", "-in", file("other.csr"), "-CA", ca.string(), "-CAkey",
                               (ca.parent_path() / "ca.key").string(), "-set_serial", "7", "-days", "2", "-extfile",
                               file("other.ext"), "-out", file("other.crt")}),
            0);

  // Copied into strings, because setenv may invalidate what getenv returned.
  const std::string trusted_cert = std::getenv("VORLA_TEST_TLS_CERT");
  const std::string trusted_key = std::getenv("VORLA_TEST_TLS_KEY");
  for (const std::string which : {"self", "other"}) {
    setenv("VORLA_TEST_TLS_CERT", file(which + ".crt").c_str(), 1);
    setenv("VORLA_TEST_TLS_KEY", file(which + ".key").c_str(), 1);
    ReleaseServer server;
    // The server has its certificate by now; servers made later get the trusted pair again.
    setenv("VORLA_TEST_TLS_CERT", trusted_cert.c_str(), 1);
    setenv("VORLA_TEST_TLS_KEY", trusted_key.c_str(), 1);
    server.put("file.json", "[1]");
    auto fetched = fetch(at(server.url("file.json")));
    ASSERT_FALSE(fetched.result) << which << ": the body was " << fetched.body;
    EXPECT_EQ(fetched.result.error().stage, Stage::send) << which;
    EXPECT_NE(fetched.text().find("certificate"), std::string::npos) << which << ": " << fetched.text();
  }
}

// No bound is set: only the stop request can end a body that never comes.
TEST(Http, AStopRequestFromAnotherThreadEndsTheTransferAtOnce) {
  ReleaseServer server;
  StopSource stop;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex. The flag keeps the signal when the first piece arrives before the thread
  // starts to wait.
  bool first_piece = false;
  std::thread stopper([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return first_piece; });
    stop.request_stop();
  });
  // The server sends a first piece and then nothing; that piece triggers the stop, so the request
  // is known to be in the body by then.
  auto stalled = get({server.url("stall/1000"), {}, stop.token()}, {[](const Response&) { return true; },
                                                                        [&](std::span<const uint8_t>) {
                                                                          std::lock_guard lock(mutex);
                                                                          first_piece = true;
                                                                          changed.notify_all();
                                                                        }});
  stopper.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().stage, Stage::body);
  EXPECT_EQ(stalled.error().error.message, "the request was cancelled");

  // The token is already stopped, so the request ends before a response and the stage is send.
  auto before = fetch({server.url("stall/1000"), {}, stop.token()});
  ASSERT_FALSE(before.result);
  EXPECT_EQ(before.result.error().stage, Stage::send);
}

// A proxy that records the request line it is sent and refuses it.
class RecordingProxy {
 public:
  RecordingProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free one, and getsockname reads it back. Listening starts
    // before the thread does, so a client can connect even before accept is called.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // One connection only; each case needs a proxy of its own.
      const int peer = accept(listener_, nullptr, nullptr);
      if (peer < 0) return;  // nobody came
      std::string text;
      char buffer[512];
      // A request may come in several pieces, so this reads up to the blank line that ends the
      // headers, or until the peer closes.
      while (text.find("\r\n\r\n") == std::string::npos) {
        const auto got = recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
      }
      request_line_ = text.substr(0, text.find("\r\n"));
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process.
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)send(peer, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      close(peer);
    });
  }
  ~RecordingProxy() {
    // A thread still joinable at destruction would terminate the program; after an explicit
    // finish() it no longer is.
    if (thread_.joinable()) finish();
    close(listener_);
  }

  // The request line it saw, once the client is done; empty when none came.
  std::string finish() {
    shutdown(listener_, SHUT_RDWR);  // wakes an accept that no client answered
    // The join makes it correct to read request_line_ without a lock. A second finish() would
    // throw, as a thread can be joined only once.
    thread_.join();
    return request_line_;
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_line_;
};

TEST(Http, ProxiesComeFromTheEnvironment) {
  ReleaseServer server;
  server.put("file.json", "[1]");
  // url("") ends in a slash, so this is host:port/ and the last character is dropped below.
  const std::string authority = server.url("").substr(std::string_view("https://").size());
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;  // "{proxy}": the recording proxy
    bool proxied;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://{proxy}"}}, true},
      {{{"all_proxy", "{proxy}"}}, true},  // no scheme: an http proxy
      {{{"https_proxy", "http://{proxy}"}, {"NO_PROXY", "example.com, 127.0.0.1"}}, false},
      {{{"ALL_PROXY", "http://{proxy}"}, {"no_proxy", "*"}}, false},
      {{{"HTTP_PROXY", "http://{proxy}"}}, false},  // for plain http only
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                         "HTTP_PROXY",  "http_proxy",  "NO_PROXY",  "no_proxy"};
  for (const auto& c : cases) {
    RecordingProxy proxy;
    std::string described;
    for (auto [name, value] : c.variables) {
      if (auto at = value.find("{proxy}"); at != std::string::npos)
        value.replace(at, 7, "127.0.0.1:" + std::to_string(proxy.port()));
      setenv(name, value.c_str(), 1);
      described += std::string(name) + "=" + value + " ";
    }
    auto fetched = fetch(at(server.url("file.json")));
    // Cleared before the checks and the next case, so no proxy setting carries over.
    for (const char* name : names) unsetenv(name);
    // Also waits for the proxy's thread; an empty line means that the client went direct.
    const std::string seen = proxy.finish();
    if (c.proxied) {
      // The proxy's refusal is no answer of the server's.
      EXPECT_NE(fetched.text().find("the proxy refused the tunnel: 403 Forbidden"), std::string::npos)
          << described << fetched.text();
      EXPECT_EQ(seen, "CONNECT " + authority.substr(0, authority.size() - 1) + " HTTP/1.1") << described;
    } else {
      EXPECT_TRUE(fetched.result) << described << fetched.text();
      EXPECT_EQ(fetched.body, "[1]") << described;
      EXPECT_EQ(seen, "") << described;
    }
  }
}

// A peer that takes the connection and never answers the TLS handshake: both bounds cover the
// connection, not only the body.
TEST(Http, TheBoundsCoverASilentConnection) {
  struct Case {
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::seconds> stall_timeout;
    std::string text;
  };
  // The stall bound names its limit and the overall one does not, so the ending tells which bound
  // fired.
  const Case cases[] = {
      {{}, std::chrono::seconds(1), "): the operation timed out: nothing was received for 1 s"},
      {std::chrono::milliseconds(300), {}, "): the operation timed out"},
  };
  for (const auto& c : cases) {
    RecordingProxy silent;  // reads until the client gives up, and answers nothing before
    auto request = at("https://127.0.0.1:" + std::to_string(silent.port()) + "/latest.json");
    request.timeout = c.timeout;
    request.stall_timeout = c.stall_timeout;
    auto fetched = fetch(request);
    // The client's closed connection ends the proxy's read loop, so the join returns.
    silent.finish();
    ASSERT_FALSE(fetched.result) << c.text;
    EXPECT_EQ(fetched.result.error().stage, Stage::send) << c.text;
    EXPECT_TRUE(fetched.text().ends_with(c.text)) << fetched.text();
  }
}

}  // namespace
}  // namespace vorla::platform::http
