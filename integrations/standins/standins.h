// Integrations that take their place in the start-up order but do not work yet: window placement
// and the update service. Each carries its name and its page namespace; its commands answer
// "Command {name} not found".
#pragma once

#include <memory>

#include "host/app.h"

namespace vorla::integrations {

std::unique_ptr<host::Integration> window_state_standin();
std::unique_ptr<host::Integration> updater_standin();

}  // namespace vorla::integrations
