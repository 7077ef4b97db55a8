// The demo release server: a small HTTPS server of release manifests and update packages, for the
// update tests and for trying the update service by hand.
//
//   vorla-release-server --cert FILE --key FILE --root DIR [--port N]
//
// Listens on 127.0.0.1 only and prints "listening on https://127.0.0.1:<port>" once ready.
//   GET /<path>          the file DIR/<path>, read at each request (so tests can change it)
//   GET /status/<code>   an empty answer with that status
//   GET /chunked/<path>  the same file in chunked transfer coding, without a Content-Length
//   GET /__requests      every other request so far as JSON: path, target, accept, user_agent
// and, to try the client against a hostile server:
//   GET /redirect-http/<path>  a redirect to the same file over plain http (a second listener)
//   GET /redirect/<n>/<path>   n redirects in a row (relative ones), then the file
//   GET /deep/<n>              a manifest of release 0.2.0 with an ignored member nested n deep
//   GET /endless               a body that never ends, without a Content-Length
//   GET /huge/<n>              a body of n bytes, announced in its Content-Length
//   GET /stall/<n>             n bytes of a body without a Content-Length, then nothing, ever
//   GET /drip/<ms>             a body without a Content-Length, one byte every <ms> milliseconds, for ever
//   GET /short/<n>             a redirect to a Content-Length of 2n, n bytes, and the end of the connection
//                              in good order (TLS close_notify), as if the body were whole
//   GET /error-huge/<n>        status 500 with a body of n bytes, announced in its Content-Length
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string content_type(const std::filesystem::path& path) {
  auto extension = path.extension().string();
  if (extension == ".json") return "application/json";
  if (extension == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// GET /(chunked/)?<path>: the file under `root`, read at each request.
void serve_file(const std::string& root, const httplib::Request& request, httplib::Response& response) {
  const std::filesystem::path base = std::filesystem::weakly_canonical(root);
  const auto file = std::filesystem::weakly_canonical(base / std::string(request.matches[2]));
  // Serve nothing outside the root folder.
  auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (end != base.end() || !std::filesystem::is_regular_file(file) || !*in) {
    response.status = 404;
    return;
  }
  if (request.matches[1].length() != 0) {
    response.set_chunked_content_provider(content_type(file), [in](std::size_t, httplib::DataSink& sink) {
      char piece[64 * 1024];
      in->read(piece, sizeof piece);
      if (in->gcount() > 0 && !sink.write(piece, static_cast<std::size_t>(in->gcount()))) return false;
      if (!*in) sink.done();
      return true;
    });
    return;
  }
  std::ostringstream content;
  content << in->rdbuf();
  response.set_content(content.str(), content_type(file));
}

// Bodies shorter than their Content-Length, each followed by an orderly end of the connection
// (TLS close_notify). httplib, which serves the other endpoints, cannot send that, so these have a
// listener of their own, on its own thread. A request for /<n> gets a Content-Length of 2n and n
// bytes. Gives the port, or -1.
int serve_short_bodies(const std::string& cert, const std::string& key) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return -1;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return -1;
  std::thread([context, listener] {
    for (;;) {
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, connection);
      std::string request;
      char piece[4096];
      const bool accepted = SSL_accept(ssl) == 1;
      while (accepted && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int got = SSL_read(ssl, piece, sizeof piece);
        if (got <= 0) break;
        request.append(piece, static_cast<std::size_t>(got));
      }
      const auto slash = request.find('/');
      if (slash != std::string::npos) {
        const std::size_t sent = std::strtoul(request.c_str() + slash + 1, nullptr, 10);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(2 * sent) +
            "\r\nConnection: close\r\n\r\n" + std::string(sent, 'a');
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(connection);
    }
  }).detach();
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key, root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--cert")
      cert = argv[i + 1];
    else if (flag == "--key")
      key = argv[i + 1];
    else if (flag == "--root")
      root = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (cert.empty() || key.empty() || root.empty()) {
    std::fputs("usage: vorla-release-server --cert FILE --key FILE --root DIR [--port N]\n", stderr);
    return 2;
  }

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::fputs("cannot load the certificate or key\n", stderr);
    return 1;
  }
  // The TLS handshake is read with this time-out too. A client's first TLS connection can be slow
  // to send its hello (under Wine, schannel loads its TLS library then), and the library's 5 s
  // would cut it off as a handshake error.
  server.set_read_timeout(60, 0);
  std::mutex mutex;
  nlohmann::json requests = nlohmann::json::array();

  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
    if (request.path == "/__requests") return httplib::Server::HandlerResponse::Unhandled;
    std::lock_guard lock(mutex);
    requests.push_back({{"path", request.path},
                        {"target", request.target},
                        {"accept", request.get_header_value("Accept")},
                        {"user_agent", request.get_header_value("User-Agent")}});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/__requests", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(requests.dump(), "application/json");
  });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = std::stoi(request.matches[1]);
  });
  // The hostile answers, each built as it is sent so that none is ever held whole.
  static const std::string FILLER(64 * 1024, 'a');
  server.Get(R"(/deep/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const std::size_t depth = std::stoul(request.matches[1]);
    std::string body = R"({"version":"0.2.0","url":"https://127.0.0.1/none","signature":"c2ln","x":)";
    body.append(depth, '[');
    body.append(depth, ']');
    body += '}';
    response.set_content(body, "application/json");
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0 && !sink.write("[\"", 2)) return false;
      return sink.write(FILLER.data(), FILLER.size());
    });
  });
  server.Get(R"(/huge/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content_provider(std::stoull(request.matches[1]), "application/octet-stream",
                                  [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    (void)offset;
                                    return sink.write(FILLER.data(), std::min(length, FILLER.size()));
                                  });
  });
  server.Get(R"(/stall/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const std::size_t first = std::stoul(request.matches[1]);
    response.set_chunked_content_provider("application/octet-stream",
                                          [first](std::size_t offset, httplib::DataSink& sink) {
                                            if (offset < first)
                                              return sink.write(FILLER.data(), std::min(first - offset, FILLER.size()));
                                            // Holds the connection until the server is ended.
                                            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                                          });
  });

  server.Get(R"(/drip/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    const auto pause = std::chrono::milliseconds(std::stoul(request.matches[1]));
    response.set_chunked_content_provider("application/octet-stream", [pause](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(pause);
      return sink.write("d", 1);  // false once the client has gone
    });
  });
  const int short_port = serve_short_bodies(cert, key);
  if (short_port < 0) {
    std::fputs("cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  server.Get(R"(/short/(\d+))", [short_port](const httplib::Request& request, httplib::Response& response) {
    // To the name the client asked for (Wine matches a certificate by name only).
    const std::string host = request.get_header_value("Host");
    response.set_redirect("https://" + host.substr(0, host.rfind(':')) + ":" + std::to_string(short_port) + "/" +
                          std::string(request.matches[1]));
  });
  server.Get(R"(/error-huge/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.status = 500;
    response.set_content_provider(std::stoull(request.matches[1]), "text/plain",
                                  [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    return sink.write(FILLER.data(), std::min(length, FILLER.size()));
                                  });
  });

  // The same files over plain http, for redirects that leave https.
  httplib::Server plain;
  plain.Get(R"(/(chunked/)?(.*))",
            [&](const httplib::Request& request, httplib::Response& response) { serve_file(root, request, response); });
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  if (plain_port < 0) {
    std::fputs("cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  plain_thread.detach();
  server.Get(R"(/redirect-http/(.*))", [plain_port](const httplib::Request& request, httplib::Response& response) {
    response.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/" + std::string(request.matches[1]));
  });

  server.Get(R"(/redirect/(\d+)/(.*))", [](const httplib::Request& request, httplib::Response& response) {
    const int left = std::stoi(request.matches[1]);
    const std::string path = request.matches[2];
    response.set_redirect(left > 1 ? "/redirect/" + std::to_string(left - 1) + "/" + path : "/" + path);
  });

  server.Get(R"(/(chunked/)?(.*))",
             [&](const httplib::Request& request, httplib::Response& response) { serve_file(root, request, response); });

  if (port == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port < 0) {
    std::fputs("cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::printf("listening on https://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
