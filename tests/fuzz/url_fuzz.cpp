// libFuzzer target for the URL parser: no crash, and a URL's serialization parses back to itself.
// The first line of the input is the URL; a second line, when present, is parsed first as its base.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/form_urlencoded.h"
#include "base/url.h"

using vorla::url::Url;

static void check_fixed_point(const Url& url) {
  const auto again = Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string_view input = text.substr(0, newline);
  const auto url = Url::parse(input);
  if (url) {
    check_fixed_point(*url);
    (void)url->origin();
    auto copy = *url;
    vorla::form_urlencoded::append_to_query(copy, vorla::form_urlencoded::parse(input));
    check_fixed_point(copy);
  }
  if (newline != std::string_view::npos) {
    const auto base = Url::parse(text.substr(newline + 1));
    if (base) {
      const auto relative = Url::parse(input, &*base);
      if (relative) check_fixed_point(*relative);
    }
  }
  return 0;
}
