// Reads one URL per line from standard input, optionally followed by a tab and a base URL, and
// prints one JSON object per line (keys in the order of the URL class): the URL's components as the URL class of the
// web platform reports them, or {"failure": "<text>"}. Lines are taken raw (no escapes), so an input cannot contain a
// newline or a tab; a trailing "\r" is kept as part of the input.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/url.h"

namespace {

nlohmann::ordered_json describe(const vorla::url::Url& u) {
  return {
      {"href", u.href()},
      {"protocol", u.protocol()},
      {"username", u.username()},
      {"password", u.password()},
      {"host", u.host()},
      {"hostname", u.hostname()},
      {"port", u.port() ? std::to_string(*u.port()) : ""},
      {"pathname", u.pathname()},
      {"search", u.search()},
      {"hash", u.hash()},
      {"origin", u.origin().serialize()},
  };
}

nlohmann::ordered_json probe(std::string_view line) {
  using vorla::url::Url;
  std::optional<Url> base;
  if (const size_t tab = line.find('\t'); tab != std::string_view::npos) {
    auto parsed_base = Url::parse(line.substr(tab + 1));
    if (!parsed_base) return {{"failure", vorla::url::message(parsed_base.error())}};
    base = std::move(*parsed_base);
    line = line.substr(0, tab);
  }
  auto url = Url::parse(line, base ? &*base : nullptr);
  if (!url) return {{"failure", vorla::url::message(url.error())}};
  return describe(*url);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Invalid UTF-8 in the input is replaced, not an error, in the output.
    std::cout << probe(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
}
