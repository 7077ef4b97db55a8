// The demo web application: a small loopback server that stands in for the remote web application,
// for trying the shell by hand and for the end-to-end tests and benchmarks.
//
//   vorla-demo-server [--port N] [--pages DIR]
//
// Listens on 127.0.0.1 only, prints "listening on http://127.0.0.1:<port>" once ready, and records
// every request; GET /__requests returns the record as JSON, POST /__report stores what a page
// reports (GET /__reports returns those).
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/markup.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string pages = VORLA_DEMO_PAGES_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port")
      port = std::atoi(argv[i + 1]);
    else if (flag == "--pages")
      pages = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  std::mutex mutex;
  nlohmann::json requests = nlohmann::json::array();
  nlohmann::json reports = nlohmann::json::array();
  httplib::Server server;

  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex);
    requests.push_back({{"method", request.method},
                        {"path", request.path},
                        {"target", request.target},
                        {"user_agent", request.get_header_value("User-Agent")}});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/__requests", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(requests.dump(), "application/json");
  });
  server.Post("/__report", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex);
    reports.push_back(nlohmann::json::parse(request.body, nullptr, false));
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_content("{}", "application/json");
  });
  server.Get("/__reports", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(reports.dump(), "application/json");
  });
  // The web application's addresses: the desktop page, sign-in and session pages, and any other
  // app-relative page (shown in child windows). Files in the pages folder win over the generic page.
  server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    std::string name = request.path == "/" ? "/index" : request.path;
    std::string file = pages + name + ".html";
    if (name.find("..") == std::string::npos && std::ifstream(file).good()) {
      response.set_content(read_file(file), "text/html; charset=utf-8");
      return;
    }
    std::string page = read_file(pages + "/page.html");
    auto at = page.find("{{path}}");
    if (at != std::string::npos) page.replace(at, 8, vorla::markup::escape(request.path));
    response.set_content(page, "text/html; charset=utf-8");
  });

  // Without SO_REUSEPORT (httplib's default), so that a second server cannot share a fixed port.
  server.set_socket_options([](auto sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
