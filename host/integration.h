// What an integration is: a named plug-in of the host with settings, commands, a page script and
// a view of the application's events.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "host/backend.h"
#include "host/commands.h"

namespace vorla::host {

class App;

// What an integration is told about the running application.
// `started`: the event loop runs and the start-up hook has succeeded; work posted to the UI thread
// from now on runs after the hook's windows exist.
enum class AppEventKind { window_created, window_event, exit_requested, started };
struct AppEvent {
  AppEventKind kind;
  WindowEvent window;  // for window_created and window_event
};

class Integration {
 public:
  virtual ~Integration() = default;
  // Its name: the key of its settings and the group of its "plugin:<name>|..." commands.
  virtual std::string_view name() const = 0;
  // Runs in registration order before the GUI is loaded; `settings` is null when the
  // configuration has no entry for this integration.
  virtual Result<> initialise(App& app, const Json* settings) {
    (void)app;
    (void)settings;
    return {};
  }
  virtual void register_commands(CommandGroup& commands) { (void)commands; }
  // Installed in the top-level document of every page, after the host's own bridge.
  virtual std::string page_script() const { return {}; }
  virtual void on_event(App& app, const AppEvent& event) {
    (void)app;
    (void)event;
  }
};

}  // namespace vorla::host
