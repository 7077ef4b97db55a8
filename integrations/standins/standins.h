// Integrations that take their place in the start-up order but do not work yet: the single-instance
// guard, window placement and the update service. Each
// carries its name and its page namespace; its commands answer "Command {name} not found".
#pragma once

#include <memory>

#include "host/app.h"

namespace vorla::integrations {

std::unique_ptr<host::Integration> single_instance_standin();
std::unique_ptr<host::Integration> window_state_standin();
std::unique_ptr<host::Integration> updater_standin();

}  // namespace vorla::integrations
