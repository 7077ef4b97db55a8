// The sign-in state: the verifier of the sign-in in progress, if any.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vorla::shell {

struct AuthState {
  std::mutex mutex;  // held only to store or take the verifier
  std::optional<std::string> pending_verifier;
};

}  // namespace vorla::shell
