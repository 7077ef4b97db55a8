// The update service's failures whose text is fixed. Every operation of the service returns a
// vorla::Result: its error is the text the update task writes, with the OS code where there is one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorla::updates {

std::unexpected<Error> no_endpoints();
std::unexpected<Error> insecure_endpoint();
std::unexpected<Error> no_program_folder();
std::unexpected<Error> release_not_found();
// Lists the candidate keys in order: ["a", "b"].
std::unexpected<Error> platform_not_found(const std::vector<std::string>& candidates);
// `Download request failed with status: 404 Not Found`
std::unexpected<Error> download_status(int status, std::string_view reason);
std::unexpected<Error> signature_not_text(std::string_view received);
std::unexpected<Error> no_installer_in_archive();
std::unexpected<Error> invalid_package();

}  // namespace vorla::updates
