// The Windows process entry: everything happens in the shell core's run() (Linux: posix/launcher.cpp).
#include <string_view>

#include "src/lib/run.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--print-access-table") return vorla::shell::print_access_table();
  return vorla::shell::run();
}
