#include "updates/task.h"

#include <memory>

#include "base/log.h"
#include "host/app.h"
#include "host/tasks.h"
#include "platform/notifications.h"
#include "updates/install.h"

namespace vorla::updates {

void run_update_cycle(const CycleSteps& steps) {
  auto write = [&](const std::string& text) {
    // A failure of a step the end of the program cut off is no failure of the update.
    if (!steps.ending || !steps.ending()) steps.write_line(text);
  };
  auto client = steps.build();
  if (!client) return write("unavailable: " + client.error().message);
  auto update = steps.check(*client);
  if (!update) return write("check failed: " + update.error().message);
  if (!*update) return;
  const std::string version = (*update)->version;
  if (auto applied = steps.apply(**update); !applied)
    write("failed to " + steps.apply_action + " " + version + ": " + applied.error().message);
}

void announce_instead_of_installing(CycleSteps& steps, std::string identifier,
                                    std::function<Result<void>(const platform::DesktopNotification&)> show) {
  // The version last announced; cycles run one after another, never at once.
  auto announced = std::make_shared<std::string>();
  steps.apply_action = "announce";
  steps.apply = [announced, identifier = std::move(identifier),
                 show = std::move(show)](const AvailableUpdate& update) -> Result<> {
    if (*announced == update.version) return {};
    platform::DesktopNotification notification{
        .app_id = identifier,
        .app_name = update.product_name,
        .title = update.product_name + " " + update.version + " is available",
        .body = "Install it with your system's package manager.",
        .toast_xml = {},
        .sound_name = std::nullopt,
    };
    if (auto shown = show(notification); !shown)  // not shown: the next cycle tries again
      return fail("cannot show the notification: " + shown.error().message, shown.error().os_code);
    *announced = update.version;
    return {};
  };
}

CycleSteps application_steps(host::App& app) {
  CycleSteps steps{
      .build = [&app] { return from_configuration(app); },
      .check = [](const UpdateClient& client) { return client.check_for_update(); },
      .apply =
          [](const AvailableUpdate& update) {
            return apply_update(
                update, [](std::size_t, std::optional<uint64_t>) {}, [] {});
          },
      .write_line = [](const std::string& text) { log_line("updater", text); },
      .ending = [&app] { return app.ending(); },
      // What an earlier run's installation left, before this run installs anything.
      .at_start = [product = std::string(app.config().product_name)] { remove_leftover_folders(product); },
  };
  // The package manager owns a Debian package's files: that copy tells the user and installs nothing.
  if (bundle_kind() == BundleKind::Deb)
    announce_instead_of_installing(steps, std::string(app.config().identifier), platform::show_notification);
  return steps;
}

namespace {

void schedule(host::TaskExecutor& tasks, std::shared_ptr<const CycleSteps> steps,
              std::chrono::steady_clock::duration interval, bool at_once) {
  auto cycle = [&tasks, steps, interval, at_once] {
    if (at_once && steps->at_start) steps->at_start();
    run_update_cycle(*steps);
    // The pause counts from the end of this cycle; a stopped executor drops the next one.
    schedule(tasks, steps, interval, false);
  };
  if (at_once)
    tasks.spawn(std::move(cycle));
  else
    tasks.spawn_after(interval, std::move(cycle));
}

}  // namespace

void start_update_task(host::TaskExecutor& tasks, CycleSteps steps, std::chrono::steady_clock::duration interval) {
  schedule(tasks, std::make_shared<const CycleSteps>(std::move(steps)), interval, true);
}

void start_update_task(host::App& app) { start_update_task(app.tasks(), application_steps(app)); }

}  // namespace vorla::updates
