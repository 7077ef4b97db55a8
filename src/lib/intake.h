// Deep-link and relaunch intake: every deep link the shell receives goes to the sign-in callback,
// and a second launch brings the main window to the front.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/app.h"
#include "integrations/deep_link/deep_link.h"
#include "integrations/single_instance/single_instance.h"

namespace vorla::shell {

using integrations::RelaunchCallback;

// Reads a deep-link payload: a JSON array of absolute URLs, or nothing when any element is not.
std::optional<std::vector<url::Url>> deep_link_payload(const host::Json& payload);

// Subscribes the sign-in callback to the integration's deep links, for the life of the process.
void subscribe_to_deep_links(host::App& app, integrations::DeepLink& deep_link);
// Hands the links this launch was started with to the sign-in callback.
Result<> pick_up_launch_links(host::App& app, const integrations::DeepLink& deep_link);
// The guard's callback: the integration scans the arguments first, then the main window comes
// to the front. The arguments and the working directory mean nothing more to the shell.
RelaunchCallback relaunch_callback(integrations::DeepLink& deep_link);

}  // namespace vorla::shell
