// Starting a program and waiting for its end.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::platform {

// Starts `program` with `arguments` (after its own name) and waits for it to end. The child
// inherits the environment, working directory and standard handles. A program without a
// directory part is looked up on PATH (POSIX) or by CreateProcess's search (Windows).
//
// The result is the exit code. Windows codes are 32 bits wide. On POSIX a process ended by a
// signal gives 128 + the signal number, the convention of the shells, so that it reads as a
// failure and stays apart from the usual small exit codes.
Result<uint32_t> run_and_wait(std::string_view program, std::span<const std::string> arguments);

}  // namespace vorla::platform
