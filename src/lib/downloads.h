// Downloads that pages start: the web application's own files go into the user's Downloads folder
// and are announced by a notification; any other download is refused before anything is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"

namespace vorla::shell {

// One file name, safe on every platform, made from the name a response or a link suggests.
std::string safe_download_name(std::string_view suggested);

// The shell's download handler (see host::Builder::downloads).
std::optional<host::DownloadTarget> admit_download(host::App& app, const host::DownloadRequest& request);

}  // namespace vorla::shell
