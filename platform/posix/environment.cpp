#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"
#include "platform/utf8.h"

namespace vorla::platform {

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
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorla::platform
