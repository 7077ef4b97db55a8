// application/x-www-form-urlencoded reading and writing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"

namespace vorla::form_urlencoded {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "+" reads as a space, percent escapes are decoded, invalid UTF-8 becomes U+FFFD.
Pairs parse(std::string_view input);
std::string serialize(const Pairs& pairs);
// Appends the pairs to the URL's query after "&", or makes them the query when it is null or empty.
void append_to_query(url::Url& url, const Pairs& pairs);

}  // namespace vorla::form_urlencoded
