// The update service as an integration: it checks the configured endpoints once at start-up
// (an insecure one stops the program) and carries the updater's page namespace. Pages are granted
// none of its commands; the work itself is the background task of updates/task.h.
#pragma once

#include <memory>

#include "host/app.h"

namespace vorla::updates {

std::unique_ptr<host::Integration> updater_integration();

}  // namespace vorla::updates
