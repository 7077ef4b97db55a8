// The Linux executable: only what a launch needs before it knows its role. A later launch hands
// its command line to the running instance and ends here; only a first (or independent) instance
// loads the shell module, with the shell core, its integrations and their libraries (WebKitGTK
// with libsoup, GIO, ICU, libgcrypt), which would otherwise cost every forwarding launch their loading.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "config/build_settings.h"
#include "platform/single_instance.h"
#include "src/posix/shell_module.h"

namespace {

constexpr int FATAL_STATUS = 101;
// Beside the program; the build names it after the program (lib<program>-shell.so).
constexpr char MODULE_NAME[] = VORLA_SHELL_MODULE;

int fail(const std::string& text) {
  vorla::log_line("", text);
  return FATAL_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
  bool access_table = argc == 2 && std::string_view(argv[1]) == "--print-access-table";
  vorla::platform::LaunchClaim claim;
  if (!access_table) {
    claim = vorla::platform::claim_for_launch(vorla::config::IDENTIFIER);
    switch (claim.claim.role) {
      case vorla::platform::InstanceRole::forwarded:
        std::fflush(nullptr);
        return 0;
      case vorla::platform::InstanceRole::not_delivered:
        vorla::log_line("", claim.claim.warning);
        std::fflush(nullptr);
        return vorla::platform::NOT_DELIVERED_STATUS;
      default:
        break;
    }
  }

  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot locate the program's own file: " + error.message());
  auto module = program.parent_path() / MODULE_NAME;
  // Never closed: the shell runs until the process ends.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail("cannot load the shell " + module.string() + ": " + (why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<vorla::shell::ModuleEntry>(dlsym(handle, vorla::shell::MODULE_ENTRY));
  if (!entry) return fail("the shell " + module.string() + " has no " + vorla::shell::MODULE_ENTRY);
  return access_table ? entry(nullptr) : entry(&claim);
}
