/*
 * Decides at start whether this process goes on, and passes what later launches send to a
 * callback. initialise() uses the claim given to the constructor or makes one, fills in its
 * receiver, and then acts on the role: two roles end the process, and the first instance keeps the
 * guard. on_event() starts serving that guard at started and drops it at exit_requested; without a
 * guard, events are ignored.
 */
#include "integrations/single_instance/single_instance.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/handover.h"

namespace vorla::integrations {

SingleInstance::SingleInstance(RelaunchCallback on_relaunch, std::optional<platform::LaunchClaim> launch)
    : on_relaunch_(std::move(on_relaunch)), launch_(std::move(launch)) {}

SingleInstance::~SingleInstance() = default;

Result<> SingleInstance::initialise(host::App& app, const host::Json* settings) {
  (void)settings;
  auto launch = launch_ ? std::move(*launch_) : platform::claim_for_launch(app.config().identifier);
  // The claim was moved from and can be used only once.
  launch_.reset();
  *launch.receiver = [this, &app](std::string_view payload) {
    auto handover = platform::decode_handover(payload);
    if (on_relaunch_) on_relaunch_(app, std::move(handover.arguments), std::move(handover.working_directory));
  };
  auto& claim = launch.claim;
  role_ = claim.role;
  switch (role_) {
    case platform::InstanceRole::forwarded:
      // Nothing else has been set up yet: the GUI is not even loaded.
      std::fflush(nullptr);
      std::exit(0);
    case platform::InstanceRole::not_delivered:
      log_line("", claim.warning);
      std::fflush(nullptr);
      std::exit(platform::NOT_DELIVERED_STATUS);
    case platform::InstanceRole::independent:
      on_relaunch_ = nullptr;  // nobody can reach this instance
      // Never silently: later launches will not find this one either.
      if (!claim.warning.empty()) log_line("", claim.warning);
      break;
    case platform::InstanceRole::first:
      guard_ = std::move(claim.guard);
      break;
  }
  return {};
}

void SingleInstance::on_event(host::App& app, const host::AppEvent& event) {
  if (!guard_) return;
  if (event.kind == host::AppEventKind::started) {
    guard_->serve([&app](std::function<void()> work) { app.post_to_ui(std::move(work)); });
  } else if (event.kind == host::AppEventKind::exit_requested) {
    // Given up here and not left to the destructor, while the application that the serving
    // callback refers to still exists.
    guard_.reset();
  }
}

}  // namespace vorla::integrations
