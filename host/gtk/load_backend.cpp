// Loads the GTK backend module. Kept apart from the module so that the shell links only libdl:
// a second instance that just forwards its command line never loads GTK or WebKit.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "host/gtk/load_backend.h"

namespace vorla::host {

namespace {

constexpr char MODULE_NAME[] = "libvorla-host-gtk.so";

Result<std::filesystem::path> module_path() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot locate the program's own file: " + error.message());
  return exe.parent_path() / MODULE_NAME;
}

}  // namespace

Result<std::unique_ptr<Backend>> load_backend() {
  auto path = module_path();
  if (!path) return std::unexpected(path.error());
  return load_backend_module(*path);
}

Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& path) {
  // Never closed: GTK and WebKit cannot be unloaded from a process.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    return std::unexpected("cannot load the GTK backend " + path.string() + ": " + (why ? why : "unknown error"));
  }
  using Create = Backend* (*)();
  auto create = reinterpret_cast<Create>(dlsym(module, "vorla_create_backend"));
  if (!create) return std::unexpected("the GTK backend " + path.string() + " has no vorla_create_backend");
  return std::unique_ptr<Backend>(create());
}

}  // namespace vorla::host
