/*
 * Reads the process's arguments, directory and variables through the C library and runs work on a
 * POSIX thread. The arguments are captured in two file-level variables before main runs, and
 * command_line_arguments copies them out later. Directory and variable values must pass a UTF-8
 * check; arguments are not checked.
 */
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace vorla::platform {

namespace {

int saved_argc = 0;
char** saved_argv = nullptr;

// glibc hands main()'s arguments to every initialiser in .init_array.
void save_arguments(int argc, char** argv, char**) {
  saved_argc = argc;
  saved_argv = argv;
}
// No code refers to this pointer, so "used" keeps the compiler from dropping it; without the entry
// the argument list would stay empty.
__attribute__((section(".init_array"), used)) void (*const save_arguments_entry)(int, char**, char**) = save_arguments;

}  // namespace

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  for (int i = 0; i < saved_argc && saved_argv && saved_argv[i]; ++i) arguments.emplace_back(saved_argv[i]);
  return arguments;
}

std::optional<std::string> current_directory() {
  std::string path(256, '\0');
  while (!getcwd(path.data(), path.size())) {
    if (errno != ERANGE) return std::nullopt;
    // ERANGE means the buffer is too small: 256 bytes become 512, then 1024, until the path and
    // its NUL fit.
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  if (!is_valid_utf8(path)) return std::nullopt;
  return path;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return std::unexpected(std::strerror(error));
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  if (!error) {
    error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          (*static_cast<const std::function<void()>*>(argument))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attributes);
  if (error) return std::unexpected(std::strerror(error));
  // The thread holds only a pointer to the caller's function object, so returning before it ends
  // could leave that pointer dangling.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorla::platform
