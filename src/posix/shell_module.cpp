/*
 * Exports the module's unmangled entry, which prints the access table without a claim and
 * otherwise moves the claim into run().
 */
#include "src/lib/run.h"
#include "src/posix/shell_module.h"

extern "C" __attribute__((visibility("default"))) int vorla_shell_main(vorla::platform::LaunchClaim* claim) {
  if (!claim) return vorla::shell::print_access_table();
  return vorla::shell::run(std::move(*claim));
}
