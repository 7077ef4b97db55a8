// The entry of the Linux shell module, which the executable loads once its launch has become the
// first (or an independent) instance.
#pragma once

#include "platform/single_instance.h"

namespace vorla::shell {

// Runs the program on the launch's start check and returns the exit status; with no claim, writes
// the access table instead.
using ModuleEntry = int (*)(platform::LaunchClaim* claim);
inline constexpr char MODULE_ENTRY[] = "vorla_shell_main";

}  // namespace vorla::shell
