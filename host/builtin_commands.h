// The host's own command groups that this platform serves: application and window queries,
// window dragging and maximising, web view queries. Everything else granted answers
// "Command {name} not found".
#pragma once

#include <map>
#include <string>

#include "host/app.h"

namespace vorla::host {

void register_builtin_commands(App& app, std::map<std::string, CommandGroup, std::less<>>& groups);

}  // namespace vorla::host
