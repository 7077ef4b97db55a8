// What floods from a page cost the UI process: resident memory after each flood, beside the same
// process's memory once the page has loaded. The page, on the local origin in "main", sends 16 MB
// malformed calls (with and without the key), 200 listens with 1 MB event names, 10,000 listens
// with short names, and an emit to all of them. Each step reports how many calls were refused.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/gtk/load_backend.h"

namespace {

using vorla::host::Json;

// Each flood is awaited to its end before its step is emitted, so the floods never overlap and a
// step's figure comes after all its calls have settled. The forged calls count as refused only
// when they throw at once; the others count when their promise is rejected. The first flood makes
// 10 + 10 = 20 calls, the number its step reports.
constexpr char PAGE[] = R"(<!doctype html><meta charset="utf-8"><script>
const step = (name, refused, calls) => __SHELL__.event.emit('bench://step', { name, refused, calls });
const refusals = async (calls) => (await Promise.allSettled(calls)).filter((c) => c.status === 'rejected').length;
async function run() {
  await step('loaded', 0, 0);
  const huge = '['.repeat(16000000);
  let refused = 0;
  for (let i = 0; i < 10; i++) {
    try { window.__VORLA_IPC__('forged', huge, () => {}, () => {}); } catch (e) { refused++; }
  }
  refused += await refusals(Array.from({ length: 10 }, () => __SHELL__.core.invoke('plugin:event|emit',
      { event: 'bench://x', payload: huge })));
  await step('20 calls of 16 MB', refused, 20);
  const longName = 'a'.repeat(1000000);
  await step('200 listens, 1 MB names', await refusals(Array.from({ length: 200 },
      () => __SHELL__.event.listen(longName, () => {}))), 200);
  await step('10,000 listens', await refusals(Array.from({ length: 10000 },
      () => __SHELL__.event.listen('bench://fan', () => {}))), 10000);
  await step('one emit to all of them', await refusals([__SHELL__.event.emit('bench://fan', 'x'.repeat(1000))]), 1);
}
addEventListener('load', run);
</script>)";

// `field` must include the colon, as in "VmRSS:". What follows it is blanks, a number and a unit:
// std::stol skips the blanks and stops at the unit, so "VmRSS:   153600 kB" gives 153600.
long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  // No line starts with `field`, or the status file could not be read.
  return -1;
}

}  // namespace

int main() {
  auto config = vorla::config::build_configuration();
  if (!config) {
    std::fprintf(stderr, "configuration: %s\n", config.error().message.c_str());
    return 1;
  }
  auto backend = vorla::host::load_backend_module(VORLA_HOST_MODULE_PATH);
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().message.c_str());
    return 1;
  }
  struct Step {
    std::string name;
    long rss_kib;
    int refused;
    int calls;
  };
  // Declared before the builder because the listener below keeps a reference to it while the host
  // runs.
  std::vector<Step> steps;
  vorla::host::Builder builder;
  builder.backend(std::move(*backend));
  builder.assets({{"/index.html", PAGE}});
  builder.setup([&](vorla::host::App& app) -> vorla::Result<> {
    // Registered before the window exists, so the page cannot emit its first step unheard.
    app.listen("bench://step", [&](const Json& step) {
      // Memory is read here, in the UI process, as the step arrives; the page supplies only the
      // name and the counts.
      steps.push_back({step.at("name"), resident_kib("VmRSS:"), step.at("refused"), step.at("calls")});
      // Five is the number of steps PAGE emits, "loaded" included; a flood added there must raise
      // it here and in the check after the run.
      if (steps.size() == 5) app.window("main")->close();
    });
    vorla::host::WindowSpec spec;
    spec.label = "main";
    spec.url = "vorla-app://localhost/index.html";
    spec.title = "bridge floods";
    spec.inner_size = {800, 600};
    if (auto created = app.create_window(spec); !created) return std::unexpected(created.error());
    return {};
  });
  auto status = builder.run(*config);
  // A window closed early also ends the run, with too few steps to compare.
  if (!status || steps.size() != 5) {
    std::fprintf(stderr, "incomplete: %zu of 5 steps\n", steps.size());
    return 1;
  }
  // VmHWM is the highest value since the process began, so it also shows memory that a flood took
  // and gave back before its step.
  std::printf("UI process resident memory, after the page loaded and after each flood (peak %.1f MB):\n",
              resident_kib("VmHWM:") / 1024.0);
  for (const Step& step : steps) {
    // The difference is from the "loaded" step, not the row above, so what earlier floods left
    // behind counts in later rows: 153600 KiB at first and 204800 now print as 200.0 MB (+50.0
    // MB).
    std::printf("  %-26s %7.1f MB  (%+.1f MB)  %d of %d calls refused\n", step.name.c_str(), step.rss_kib / 1024.0,
                (step.rss_kib - steps.front().rss_kib) / 1024.0, step.refused, step.calls);
  }
  return 0;
}
