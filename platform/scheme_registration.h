// Registering the program as the current user's handler of a URL scheme.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::platform {

// Who registers: the description and entry names derive from these.
struct SchemeOwner {
  std::string_view product_name;
  std::string_view identifier;
};

// The canonical full path of the running executable (links resolved), determined once.
Result<std::string> canonical_executable_path();

// Points the scheme at the running executable, overwriting an older registration.
Result<> register_scheme(const SchemeOwner& owner, std::string_view scheme);
// Removes the registration; succeeds when there is none.
Result<> unregister_scheme(const SchemeOwner& owner, std::string_view scheme);
// Whether the system would open the scheme with exactly the command registration writes for the
// running executable.
Result<bool> is_scheme_registered(const SchemeOwner& owner, std::string_view scheme);

}  // namespace vorla::platform
