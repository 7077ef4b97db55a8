// The GTK backend is a module that only a first instance loads.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::host {

// Loads the backend module at `module`. The program itself uses load_backend(), which takes the
// module beside the executable; tests name the module of their build.
Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& module);

}  // namespace vorla::host
