#pragma once

#include <string>

namespace vorla::config {

// A compiled-in constant that does not parse; fatal at start-up.
struct ConfigError {
  std::string message;
};

}  // namespace vorla::config
