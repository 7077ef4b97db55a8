// The running process's own command line.
#pragma once

#include <string>
#include <vector>

namespace vorla::platform {

// The arguments as UTF-8, the program path as it stood on the command line first.
std::vector<std::string> process_arguments();

}  // namespace vorla::platform
