// Process environment and threads.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorla::platform {

// The variable's value as UTF-8; nothing when it is unset or its value is not valid Unicode.
std::optional<std::string> environment_variable(const char* name);

// This process's arguments, program path first, as it was started (Windows: split as
// CommandLineToArgvW does, unpaired surrogates as U+FFFD; Linux: the bytes as they are).
std::vector<std::string> command_line_arguments();

// The current directory as UTF-8; nothing when it cannot be determined or is not valid Unicode.
std::optional<std::string> current_directory();

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to finish.
// Fails only when the thread cannot be created.
Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& work);

}  // namespace vorla::platform
