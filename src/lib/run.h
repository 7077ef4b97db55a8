// The program: assembles the application on the window host and runs it.
#pragma once

namespace vorla::shell {

// Returns the process exit status.
int run();

// Writes the compiled access table, one line per entry; returns the exit status.
int print_access_table();

}  // namespace vorla::shell
