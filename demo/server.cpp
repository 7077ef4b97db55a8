// The demo web application: a small loopback server that stands in for the remote web application,
// for trying the shell by hand and for the end-to-end tests and benchmarks.
//
//   vorla-demo-server [--port N] [--pages DIR] [--sign-in-on-load] [--forge-deep-link]
//
// Listens on 127.0.0.1 only, prints "listening on http://127.0.0.1:<port>" once ready, and records
// every request; GET /__requests returns the record as JSON, POST /__report stores what a page
// reports (GET /__reports returns those).
//
// Its side of the desktop sign-in: /login signs in any name (a browser session cookie),
// /desktop-auth?c=<verifier> issues a one-time code for that verifier and sends the browser to
// vorla://auth?code=..., and /api/desktop-auth/session?code&verifier gives the desktop window a
// session when the pair matches (once). For the end-to-end tests, --sign-in-on-load makes the
// desktop page start a sign-in by itself while signed out, and --forge-deep-link makes it also emit
// a forged "deep-link://new-url" event, which the shell must ignore.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/markup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A token from the system's generator. Base64 on purpose: codes with "+", "/" and "=" show that
// every hop encodes and decodes them alike.
std::string random_token(std::random_device& device, bool base64) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(device() & 0xff);
  std::string out;
  if (!base64) {
    for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  }
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) chunk = chunk << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(chunk >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

std::string page(std::string_view title, const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + vorla::markup::escape(title) +
         "</title><style>body{font:15px/1.5 system-ui,sans-serif;margin:0;padding:32px 40px;background:#0a0a0a;"
         "color:#fafafa}input,button{font:inherit;padding:8px 10px;border-radius:6px;border:1px solid #27272a}"
         "a{color:#93c5fd}</style></head><body>" +
         body + "</body></html>";
}

// Percent-encodes all but the unreserved characters.
std::string encode_component(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

// Only the application's own paths: never a redirect to another site.
bool is_app_path(const std::string& path) {
  return path.starts_with('/') && !path.starts_with("//") && path.find('\\') == std::string::npos;
}

std::string cookie(const httplib::Request& request, const std::string& name) {
  std::string header = request.get_header_value("Cookie");
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    if (item.starts_with(name + "=")) return item.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string pages = VORLA_DEMO_PAGES_DIR;
  bool sign_in_on_load = false, forge_deep_link = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--sign-in-on-load") {
      sign_in_on_load = true;
    } else if (flag == "--forge-deep-link") {
      forge_deep_link = true;
    } else if (flag == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (flag == "--pages" && i + 1 < argc) {
      pages = argv[++i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }

  std::mutex mutex;
  nlohmann::json requests = nlohmann::json::array();
  nlohmann::json reports = nlohmann::json::array();
  // Sign-in: browser sessions (the browser's cookie) and desktop sessions (the shell's cookie) by
  // token, and the one-time codes with the verifier and the name they were issued for.
  struct Sessions {
    std::string cookie;
    std::map<std::string, std::string> names;
  };
  struct Code {
    std::string verifier, name;
  };
  std::random_device random;
  Sessions browser_sessions{"vorla_browser", {}}, desktop_sessions{"vorla_session", {}};
  std::map<std::string, Code> codes;

  // The name the request's session cookie signs in, or empty.
  auto signed_in_name = [&](const Sessions& sessions, const httplib::Request& request) {
    std::lock_guard lock(mutex);
    auto session = sessions.names.find(cookie(request, sessions.cookie));
    return session == sessions.names.end() ? std::string() : session->second;
  };
  // Gives `name` a new session cookie and sends the browser on to `location`.
  auto start_session = [&](Sessions& sessions, const std::string& name, const std::string& location,
                           httplib::Response& response) {
    std::string token = random_token(random, false);
    {
      std::lock_guard lock(mutex);
      sessions.names[token] = name;
    }
    response.set_header("Set-Cookie", sessions.cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Lax");
    response.status = 303;
    response.set_header("Location", location);
  };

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
  server.Get("/login", [&](const httplib::Request& request, httplib::Response& response) {
    std::string callback = request.get_param_value("callbackUrl");
    response.set_content(page("Sign in to Vorla",
                              "<h1>Sign in to Vorla</h1><p>Any name signs in to this demo.</p>"
                              "<form method=\"post\" action=\"/login\"><input name=\"name\" placeholder=\"Your name\" "
                              "required autofocus> "
                              "<input type=\"hidden\" name=\"callbackUrl\" value=\"" +
                                  vorla::markup::escape(callback) + "\"><button>Sign in</button></form>"),
                         "text/html; charset=utf-8");
  });
  server.Post("/login", [&](const httplib::Request& request, httplib::Response& response) {
    std::string name = request.get_param_value("name");
    std::string callback = request.get_param_value("callbackUrl");
    if (name.empty()) {
      response.status = 400;
      response.set_content(page("Sign in", "<p>A name is needed.</p>"), "text/html; charset=utf-8");
      return;
    }
    start_session(browser_sessions, name, is_app_path(callback) ? callback : "/", response);
  });
  server.Get("/desktop-auth", [&](const httplib::Request& request, httplib::Response& response) {
    std::string verifier = request.get_param_value("c");
    std::string name = signed_in_name(browser_sessions, request);
    if (name.empty()) {
      response.status = 303;
      response.set_header("Location", "/login?callbackUrl=" + encode_component(request.target));
      return;
    }
    if (verifier.empty()) {
      response.status = 400;
      response.set_content(page("Sign in", "<p>No desktop sign-in to complete.</p>"), "text/html; charset=utf-8");
      return;
    }
    std::string code = random_token(random, true);
    {
      std::lock_guard lock(mutex);
      codes[code] = {verifier, name};
    }
    std::string link = "vorla://auth?code=" + encode_component(code);
    response.status = 302;
    response.set_header("Location", link);
    response.set_content(page("Back to Vorla", "<p>Signed in as " + vorla::markup::escape(name) + ". <a href=\"" +
                                                   vorla::markup::escape(link) + "\">Return to the Vorla app</a>.</p>"),
                         "text/html; charset=utf-8");
  });
  server.Get("/api/desktop-auth/session", [&](const httplib::Request& request, httplib::Response& response) {
    std::string code = request.get_param_value("code");
    std::string verifier = request.get_param_value("verifier");
    std::string name;
    {
      std::lock_guard lock(mutex);
      // Any attempt uses the code up, so a wrong verifier cannot be retried until one fits.
      auto issued = codes.find(code);
      if (issued != codes.end()) {
        if (!verifier.empty() && issued->second.verifier == verifier) name = issued->second.name;
        codes.erase(issued);
      }
    }
    if (name.empty()) {
      response.status = 403;
      response.set_content(page("Sign-in refused",
                                "<h1>Sign-in refused</h1><p>This sign-in link is not valid "
                                "(any more). <a href=\"/desktop\">Back</a></p>"),
                           "text/html; charset=utf-8");
      return;
    }
    start_session(desktop_sessions, name, "/desktop", response);
  });
  server.Get("/desktop", [&](const httplib::Request& request, httplib::Response& response) {
    std::string name = signed_in_name(desktop_sessions, request);
    std::string content = read_file(pages + "/desktop.html");
    auto replace = [&](std::string_view key, const std::string& value) {
      if (auto at = content.find(key); at != std::string::npos) content.replace(at, key.size(), value);
    };
    replace("{{account}}", name.empty() ? "Not signed in" : "Signed in as " + vorla::markup::escape(name));
    replace("{{signed_in}}", name.empty() ? "false" : "true");
    replace("{{sign_in_on_load}}", sign_in_on_load && name.empty() ? "true" : "false");
    replace("{{forge_deep_link}}", forge_deep_link ? "true" : "false");
    response.set_content(content, "text/html; charset=utf-8");
  });
  // Any other app-relative page (shown in child windows). Files in the pages folder win over the generic page.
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

  // SO_REUSEADDR alone, without the SO_REUSEPORT of httplib's default options, so that a second
  // server cannot share a fixed port.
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
