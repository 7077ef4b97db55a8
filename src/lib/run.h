// The program: assembles the application on the window host and runs it.
#pragma once

#include "host/app.h"

namespace vorla::shell {

// The application as the program assembles it: sign-in state, the shell's commands, the
// integrations in their fixed order, the start-up hook and the embedded files.
host::Builder assemble();

// Assembles, builds the configuration and runs; returns the process exit status.
int run();

// Writes the compiled access table, one line per entry; returns the exit status.
int print_access_table();

}  // namespace vorla::shell
