// The error of every operation of the update service: one kind per failure, each with its text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorla::updates {

enum class UpdateErrorKind {
  NoEndpoints,
  InsecureEndpoint,
  Io,
  NoProgramFolder,
  BadEndpointUrl,
  Transport,
  BadManifest,
  ReleaseNotFound,
  PlatformNotFound,
  DownloadStatus,
  Base64,
  SignatureNotText,
  Signature,
  Archive,
  NoInstallerInArchive,
  InvalidPackage,
};

std::string_view kind_name(UpdateErrorKind kind);

struct UpdateError {
  UpdateErrorKind kind;
  Error error;  // the text the update task writes, and the OS code where there is one

  const std::string& text() const { return error.message; }
};

template <class T = void>
using UpdateResult = std::expected<T, UpdateError>;

// An error of `kind` with `text`; for the kinds whose text is fixed, use the functions below.
std::unexpected<UpdateError> update_error(UpdateErrorKind kind, std::string text, int64_t os_code = 0);
// The same from an error of another layer, keeping its OS code.
inline std::unexpected<UpdateError> update_error_of(UpdateErrorKind kind, Error error) {
  return update_error(kind, std::move(error.message), error.os_code);
}

std::unexpected<UpdateError> no_endpoints();
std::unexpected<UpdateError> insecure_endpoint();
std::unexpected<UpdateError> no_program_folder();
std::unexpected<UpdateError> release_not_found();
// Lists the candidate keys in order: ["a", "b"].
std::unexpected<UpdateError> platform_not_found(const std::vector<std::string>& candidates);
// `Download request failed with status: 404 Not Found`
std::unexpected<UpdateError> download_status(int status, std::string_view reason);
std::unexpected<UpdateError> signature_not_text(std::string_view received);
std::unexpected<UpdateError> no_installer_in_archive();
std::unexpected<UpdateError> invalid_package();

}  // namespace vorla::updates
