// The single-instance guard, first of the integrations: a later launch hands its arguments and
// working directory to the running instance and ends with status 0 before anything else (on
// Linux, before the GUI libraries) is loaded; the running instance gets them on its UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "platform/single_instance.h"

namespace vorla::integrations {

// Called on the UI thread for each hand-over: the later launch's arguments (program path first)
// and its working directory (empty when it could not be determined or was not valid Unicode).
using RelaunchCallback =
    std::function<void(host::App& app, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstance final : public host::Integration {
 public:
  // With `launch`, the start check was made before the application existed (the Linux executable
  // makes it before it loads the shell); otherwise initialise() makes it.
  explicit SingleInstance(RelaunchCallback on_relaunch, std::optional<platform::LaunchClaim> launch = std::nullopt);
  ~SingleInstance() override;

  std::string_view name() const override { return "single-instance"; }
  // The start check; a forwarding launch ends the process here, with status 0 once the running
  // instance has taken its hand-over, else with its warning and NOT_DELIVERED_STATUS.
  Result<> initialise(host::App& app, const host::Json* settings) override;
  void on_event(host::App& app, const host::AppEvent& event) override;

  // The role the start check gave this process.
  platform::InstanceRole role() const { return role_; }

 private:
  RelaunchCallback on_relaunch_;
  std::optional<platform::LaunchClaim> launch_;
  platform::InstanceRole role_ = platform::InstanceRole::first;
  std::unique_ptr<platform::InstanceGuard> guard_;
};

}  // namespace vorla::integrations
