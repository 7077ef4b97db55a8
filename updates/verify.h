// The signature check of a downloaded package: minisign against the update's key, and the version
// its signed trusted comment names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "updates/errors.h"

namespace vorla::updates {

// `signature` and `pubkey` are the base64 texts of a minisign signature file and public-key file.
// With `offered_version`, a trusted comment that names another version is refused as well.
Result<> verify_package(std::span<const uint8_t> package, std::string_view signature, std::string_view pubkey,
                        std::optional<std::string_view> offered_version = std::nullopt);

// A verified trusted comment that names a version must name `offered_version` (see verify.cpp for
// how a comment names one); one that names none is accepted.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version);

}  // namespace vorla::updates
