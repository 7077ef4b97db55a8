// The program's version, its release endpoint and verification key. They live in one generated
// object of their own (config/update_settings.cpp.in), so that a test links the program's own
// objects with another: the same program as another release, pointed at another release server.
#pragma once

#include <string_view>

namespace vorla::config {

// The version this program is, as its update check compares it (the project's, unless a test says).
extern const std::string_view VERSION_TEXT;
extern const std::string_view UPDATE_ENDPOINT;
// The minisign public-key file of the releases, verbatim (two lines, each ended by a line feed).
extern const std::string_view UPDATE_PUBKEY_FILE_TEXT;

}  // namespace vorla::config
