// The program: assembles the application on the window host and runs it.
#pragma once

#include <optional>

#include "host/app.h"
#include "platform/single_instance.h"

namespace vorla::shell {

// The application as the program assembles it: sign-in state, the shell's commands, the
// integrations in their fixed order, the start-up hook and the embedded files. `launch` is the
// start check when it was made before (the Linux executable's).
host::Builder assemble(std::optional<platform::LaunchClaim> launch = std::nullopt);

// Assembles, builds the configuration and runs; returns the process exit status.
int run(std::optional<platform::LaunchClaim> launch = std::nullopt);

// Writes the compiled access table, one line per entry; returns the exit status.
int print_access_table();

}  // namespace vorla::shell
