// The local origin: answers every path with an embedded file.
#pragma once

#include <string_view>

#include "host/app.h"

namespace vorla::host {

// Looks up, in order, the path, the path + ".html", the path + "/index.html" and "index.html",
// after removing one trailing slash, percent-decoding and dropping the leading slash.
LocalResponse serve_embedded(const EmbeddedFiles& files, std::string_view path);

}  // namespace vorla::host
