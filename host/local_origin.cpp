/*
 * Looks a request path up in a map of files, trying page-style variants before the root index
 * page, and copies the match into the response.
 */
#include "host/local_origin.h"

#include <string>

#include "base/url.h"

namespace vorla::host {

namespace {

// Case-sensitive: "/a.PNG" gets the fallback type.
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
  // Turns "/" into an empty path, which selects index.html below.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = url::percent_decode(path);
  std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(decoded.starts_with('/') ? 1 : 0);
  // The first match wins: "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html", so even a missing script gets the root page.
  for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    auto it = files.find("/" + candidate);
    // Typed by the matched key, since a request for "/docs" has no suffix.
    if (it != files.end()) return {std::string(content_type_of(it->first)), std::string(it->second)};
  }
  // Reached only when the map has no "/index.html".
  return {"text/plain; charset=utf-8", "not found"};
}

}  // namespace vorla::host
