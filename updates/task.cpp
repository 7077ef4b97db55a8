#include "updates/task.h"

#include <cstdio>
#include <memory>

#include "host/app.h"
#include "host/tasks.h"
#include "updates/install.h"

namespace vorla::updates {

void run_update_cycle(const CycleSteps& steps) {
  auto write = [&](const std::string& line) {
    // A failure of a step the end of the program cut off is no failure of the update.
    if (!steps.ending || !steps.ending()) steps.write_line(line);
  };
  auto client = steps.build();
  if (!client) return write("updater: unavailable: " + client.error().text());
  auto update = steps.check(*client);
  if (!update) return write("updater: check failed: " + update.error().text());
  if (!*update) return;
  const std::string version = (*update)->version;
  if (auto applied = steps.apply(**update); !applied)
    write("updater: failed to install " + version + ": " + applied.error().text());
}

CycleSteps application_steps(host::App& app) {
  return CycleSteps{
      .build = [&app] { return from_configuration(app); },
      .check = [](const UpdateClient& client) { return client.check_for_update(); },
      .apply =
          [](const AvailableUpdate& update) {
            return apply_update(
                update, [](std::size_t, std::optional<uint64_t>) {}, [] {});
          },
      .write_line =
          [](const std::string& line) {
            // A windowed program may have no stream at all: a failed write is ignored.
            std::string text = line + "\n";
            (void)std::fwrite(text.data(), 1, text.size(), stderr);
            (void)std::fflush(stderr);
          },
      .ending = [&app] { return app.ending(); },
  };
}

namespace {

void schedule(host::TaskExecutor& tasks, std::shared_ptr<const CycleSteps> steps,
              std::chrono::steady_clock::duration interval, bool at_once) {
  auto cycle = [&tasks, steps, interval] {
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
