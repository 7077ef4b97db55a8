/*
 * Turns form-encoded text into name and value pairs and back, and adds pairs to a URL's query.
 * Parsing splits on the separators first and decodes each part afterwards, so an escaped "&" or
 * "=" stays inside its name or value. Order and duplicate names are kept in both directions.
 */
#include "base/form_urlencoded.h"

#include <algorithm>

#include "base/url_internal.h"

namespace vorla::form_urlencoded {
namespace {

std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (s.find('+') == std::string_view::npos) {
    url::detail::append_percent_decoded(out, s);
  } else {
    // Must come before percent-decoding: "a+b%2Bc" becomes "a b+c", whereas the reverse order
    // would lose the escaped plus.
    std::string spaced(s);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    url::detail::append_percent_decoded(out, spaced);
  }
  return url::detail::utf8_with_replacement(std::move(out));
}

void append_encoded(std::string& out, std::string_view s) {
  // Spaces become "+"; everything else outside the unreserved characters is percent-encoded.
  size_t start = 0;
  for (;;) {
    const size_t space = s.find(' ', start);
    // After the last space the count is huge, and substr clips it to the rest of the text.
    url::detail::append_percent_encoded(out, s.substr(start, space - start), url::detail::FORM_URLENCODED);
    if (space == std::string_view::npos) return;
    out.push_back('+');
    start = space + 1;
  }
}

}  // namespace

Pairs parse(std::string_view input) {
  Pairs pairs;
  size_t start = 0;
  // At the end of input, start becomes size + 1 and ends the loop. Empty sequences, as in
  // "a=1&&b=2", add no pair.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view sequence = input.substr(start, end - start);
    if (!sequence.empty()) {
      const size_t eq = sequence.find('=');
      // Only the first "=" splits: "a=b=c" gives "a" and "b=c". Without one, the whole sequence is
      // the name and the value is empty.
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

std::string serialize(const Pairs& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_encoded(out, name);
    out.push_back('=');
    append_encoded(out, value);
  }
  return out;
}

void append_to_query(url::Url& url, const Pairs& pairs) {
  // Without this, a non-empty query would gain a stray "&".
  if (pairs.empty()) return;
  const auto query = url.query();
  if (!query || query->empty()) {
    url.set_query(serialize(pairs));
    return;
  }
  // The existing query is kept as written, not parsed and encoded again.
  std::string joined(*query);
  joined.push_back('&');
  joined += serialize(pairs);
  url.set_query(joined);
}

}  // namespace vorla::form_urlencoded
