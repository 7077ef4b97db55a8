// The background update task: a check at once, then after every pause of UPDATE_INTERVAL; a newer
// release is downloaded, verified and installed. Each failed cycle writes one line to stderr.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/notifications.h"
#include "updates/client.h"
#include "updates/errors.h"

namespace vorla::host {
class App;
class TaskExecutor;
}  // namespace vorla::host

namespace vorla::updates {

inline constexpr std::chrono::seconds UPDATE_INTERVAL{21'600};

// The steps of one cycle, so that the cycle can run against stand-ins.
struct CycleSteps {
  std::function<Result<UpdateClient>()> build;
  std::function<Result<std::optional<AvailableUpdate>>(const UpdateClient&)> check;
  std::function<Result<>(const AvailableUpdate&)> apply;
  // What `apply` does, as its failure line names it: "failed to <apply_action> <version>: ...".
  std::string apply_action = "install";
  // One line: the text after "updater: ", without its line feed.
  std::function<void(const std::string& text)> write_line;
  // True once the application has begun to end: a step it cut off writes no line.
  std::function<bool()> ending = {};
  // Runs once, before the first cycle.
  std::function<void()> at_start = {};
};

// One cycle: build, check, apply. Nothing of it survives the call.
void run_update_cycle(const CycleSteps& steps);

// Makes `steps` those of a copy that the package manager owns: each newer release is announced
// once with a notification naming its version (through `show`), and nothing is installed.
void announce_instead_of_installing(CycleSteps& steps, std::string identifier,
                                    std::function<Result<void>(const platform::DesktopNotification&)> show);

// The steps of the real program: the application's configuration, the network, the installer,
// the standard error stream.
CycleSteps application_steps(host::App& app);

// Starts `update_task` on the executor: a cycle at once, the next UPDATE_INTERVAL (monotonic)
// after the end of the one before, until the executor stops. Nobody waits for it.
void start_update_task(host::TaskExecutor& tasks, CycleSteps steps,
                       std::chrono::steady_clock::duration interval = UPDATE_INTERVAL);

// start_update_task with application_steps: called at the end of the start-up hook.
void start_update_task(host::App& app);

}  // namespace vorla::updates
