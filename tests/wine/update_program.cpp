// The program's update path on the Win32 backend, for Wine, which has no WebView2 runtime for the
// real program's window: the same update integration and background task, started at the end of
// the start-up hook, with a blank window. The test's release server replaces this build's endpoint
// (VORLA_TEST_ENDPOINT). The integrations' pre-exit hooks write "clean-up on the UI thread" to
// VORLA_TEST_RECORD, where the stand-in installer adds its own lines after it. VORLA_TEST_SYSTEMROOT
// becomes SYSTEMROOT.
//
// A successful update ends the process with status 0 from inside the installation; anything else
// leaves the window open and writes the task's "updater: ..." line to the standard error stream.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/win32/win32_backend.h"
#include "integrations/placement/window_state.h"
#include "platform/environment.h"
#include "platform/win32/system_text.h"
#include "updates/task.h"
#include "updates/updater.h"

namespace {

using namespace vorla;

class ExitRecorder final : public host::Integration {
 public:
  std::string_view name() const override { return "exit-recorder"; }
  void on_event(host::App& app, const host::AppEvent& event) override {
    if (event.kind != host::AppEventKind::exit_requested) return;
    const auto record = platform::environment_variable("VORLA_TEST_RECORD").value_or("");
    std::ofstream(std::filesystem::u8path(record), std::ios::app)
        << (app.backend().is_ui_thread() ? "clean-up on the UI thread\n" : "clean-up off the UI thread\n");
  }
};

}  // namespace

int main() {
  // Wine sets SystemRoot afresh in every process, so an inherited SYSTEMROOT would not reach the
  // installation; the test hands its own over under another name.
  if (auto root = platform::environment_variable("VORLA_TEST_SYSTEMROOT"))
    SetEnvironmentVariableW(L"SYSTEMROOT", platform::win32::to_wide(*root).c_str());
  const auto endpoint = platform::environment_variable("VORLA_TEST_ENDPOINT");
  if (!endpoint) {
    std::fputs("VORLA_TEST_ENDPOINT is not set\n", stderr);
    return 2;
  }
  std::optional<Result<config::AppConfiguration>> built;
  // The configuration is built on a large stack, as the program does.
  if (!platform::run_on_thread(8 * 1024 * 1024, [&] { built = config::build_configuration(); }) || !*built) return 2;
  auto& configuration = **built;
  auto plugins = configuration.plugins.all();
  plugins["updater"]["endpoints"] = nlohmann::json::array({*endpoint});
  configuration.plugins = config::PluginSettings(std::move(plugins));
  // Its own placement file, apart from the program's and the placement test's.
  configuration.identifier = "com.vorla.wine-update-test";

  host::Builder builder;
  builder.backend(std::make_unique<host::win32::Win32Backend>());
  builder.integration(std::make_unique<integrations::placement::WindowState>());
  builder.integration(updates::updater_integration());
  builder.integration(std::make_unique<ExitRecorder>());
  builder.setup([](host::App& app) -> Result<> {
    host::WindowSpec spec;
    spec.label = "main";
    spec.title = "Vorla";
    spec.inner_size = {640, 480};
    spec.min_inner_size = {320, 240};
    if (auto created = app.create_window(spec); !created) return std::unexpected(created.error());
    updates::start_update_task(app);
    return {};
  });
  auto status = builder.run(configuration);
  if (!status) std::fprintf(stderr, "%s\n", status.error().message.c_str());
  return status ? 3 : 2;
}
