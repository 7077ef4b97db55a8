// The one failure type of every layer: the text a user or a calling page sees, plus the operating
// system's error code where the failure came from one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vorla {

struct Error {
  // Implicit, so that `return std::unexpected("text")` reads as what it means.
  Error(std::string message, int64_t os_code = 0) : message(std::move(message)), os_code(os_code) {}
  Error(const char* message) : message(message) {}

  std::string message;
  int64_t os_code = 0;  // errno, GetLastError() or an HRESULT; 0 when the OS is not involved
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int64_t os_code = 0) {
  return std::unexpected(Error(std::move(message), os_code));
}

}  // namespace vorla
