#include "host/local_origin.h"

#include <string>

namespace vorla::host {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = -1, low = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      high = hex_value(text[i + 1]);
      low = hex_value(text[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view content_type_of(std::string_view key) {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  if (key.ends_with(".json")) return "application/json";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

LocalResponse serve_embedded(const EmbeddedFiles& files, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(decoded.starts_with('/') ? 1 : 0);
  for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    auto it = files.find("/" + candidate);
    if (it != files.end()) return {std::string(content_type_of(it->first)), std::string(it->second)};
  }
  return {"text/plain; charset=utf-8", "not found"};
}

}  // namespace vorla::host
