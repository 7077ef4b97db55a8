// Integrations that take their place in the start-up order but do not work yet: the single-instance
// guard, the update service and URL-scheme registration with deep links. Each
// carries its name and its page namespace; its commands answer "Command {name} not found".
#pragma once

#include <memory>

#include "host/app.h"

namespace vorla::integrations {

std::unique_ptr<host::Integration> single_instance_standin();
std::unique_ptr<host::Integration> updater_standin();
std::unique_ptr<host::Integration> deep_link_standin();

}  // namespace vorla::integrations
