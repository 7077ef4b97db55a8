// Integrations that take their place in the start-up order but do not work yet: window placement.
// It carries its name and its page namespace; its commands answer "Command {name} not found".
#pragma once

#include <memory>

#include "host/app.h"

namespace vorla::integrations {

std::unique_ptr<host::Integration> window_state_standin();

}  // namespace vorla::integrations
