// The portable window host: the application builder, managed state, integrations in order, the
// start-up hook, page commands behind the access check, events, windows by label and background
// tasks. The GUI toolkit sits behind host/backend.h.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/access_table.h"
#include "config/app_configuration.h"
#include "config/update_settings.h"
#include "host/backend.h"
#include "host/commands.h"
#include "host/events.h"
#include "host/integration.h"
#include "host/tasks.h"

namespace vorla::host {

// Scheme and host of the local origin, which serves the embedded files.
inline constexpr std::string_view LOCAL_SCHEME = "vorla-app";
inline constexpr std::string_view LOCAL_HOST = "localhost";

// The window host's own version, which pages of the local origin can ask for: the program's, from
// the build's generated settings.
inline const std::string_view& HOST_VERSION = config::VERSION_TEXT;

// Files served on the local origin, by key ("/index.html").
using EmbeddedFiles = std::map<std::string, std::string_view, std::less<>>;

using SetupHook = std::function<Result<>(App&)>;
// Decides where a page's download goes; nothing refuses it.
using DownloadHandler = std::function<std::optional<DownloadTarget>(App&, const DownloadRequest&)>;
// Makes a fatal start-up error visible beyond the standard error stream (title, text).
using FatalErrorDisplay = std::function<void(std::string_view title, std::string_view text)>;
// The running application. Its operations belong to the UI thread, except post_to_ui(), tasks()
// and the managed state (which guards itself).
class App {
 public:
  template <class T>
  T& state() {
    return *std::any_cast<std::shared_ptr<T>&>(states_.at(std::type_index(typeid(T))));
  }
  const config::AppConfiguration& config() const { return *config_; }

  // Creates a window with the host's page scripts first, then the window's own.
  Result<BackendWindow*> create_window(WindowSpec spec);
  BackendWindow* window(std::string_view label);
  std::vector<BackendWindow*> windows();
  Backend& backend() { return *backend_; }

  // Events reach the shell's own listeners and the pages' listeners alike.
  void emit(const std::string& event, const Json& payload);
  void emit_to(std::string_view window_label, const std::string& event, const Json& payload);
  uint64_t listen(std::string event, EventListener listener);
  void unlisten(uint64_t id);

  TaskExecutor& tasks() { return *tasks_; }
  void post_to_ui(std::function<void()> work);
  // The pre-exit clean-up for a process that is about to end itself (an update installation):
  // the integrations' exit hooks, then the backend lets go of the engine, on the UI thread. From
  // another thread it waits for them, unless the application stops first.
  void cleanup_before_exit();
  // Whether the application has begun to end (its event loop is over).
  bool ending() const;
  // Runs `work` unless the application has begun to end, holding its end off meanwhile: for a task
  // that ends the process itself (an update's installer). False when the end had begun. `work`
  // must not wait for the UI thread.
  bool run_unless_ending(const std::function<void()>& work);

  // Who decides the links of schemes that do not load in a web view (the opener integration, as it
  // initialises); without one nothing opens.
  void set_external_link_handler(std::function<void(const ExternalLink&)> handler) {
    external_links_ = std::move(handler);
  }

  // Whether the access table grants pages at `url` (judged by its origin) anything in this window.
  bool admits_page(std::string_view window_label, std::string_view url) const;

  // Serves one page call: key, origin, access check, dispatch, arguments.
  void handle_page_call(PageMessage message, PageReply reply);
  // The local origin's answer for a path (the embedded files' lookup order).
  LocalResponse serve_local(std::string_view path) const;

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

 private:
  friend class Builder;
  App();
  void dispatch(const CommandId& id, Call&& call);
  void begin_ending();
  const config::CallOrigin& judge_call_origin(std::string_view origin);

  std::unordered_map<std::type_index, std::any> states_;
  const config::AppConfiguration* config_ = nullptr;
  // Orders the end of the loop against run_unless_ending; declared before tasks_, so that it
  // outlives the workers joined when tasks_ goes.
  mutable std::mutex ending_mutex_;
  bool ending_ = false;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<TaskExecutor> tasks_;
  std::vector<std::unique_ptr<Integration>> integrations_;
  CommandGroup shell_commands_;
  std::map<std::string, CommandGroup, std::less<>> groups_;
  std::vector<std::string> page_scripts_;  // the host's bridge first, then the integrations'
  std::string invoke_key_;
  // The last page call's origin and how it was judged (UI thread): a window's calls come from one
  // origin at a time, and parsing it anew would cost more than the access check itself.
  std::optional<std::string> last_call_origin_;
  config::CallOrigin last_call_judgement_;
  EmbeddedFiles assets_;
  EventBus events_{*this};
  std::function<void(const ExternalLink&)> external_links_;
};

class Builder {
 public:
  template <class T>
  Builder& manage(T value) {
    states_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    return *this;
  }
  template <class T, class... Args>
  Builder& manage_in_place(Args&&... args) {
    states_[std::type_index(typeid(T))] = std::make_shared<T>(std::forward<Args>(args)...);
    return *this;
  }
  Builder& commands(CommandGroup shell_commands);
  Builder& integration(std::unique_ptr<Integration> integration);
  Builder& setup(SetupHook hook);
  Builder& assets(EmbeddedFiles files);
  // Shows the start-up hook's failure once the loop has ended (the program shows a message box).
  Builder& fatal_error_display(FatalErrorDisplay show);
  // Without a handler every download is refused.
  Builder& downloads(DownloadHandler handler);
  // Replaces the platform's backend (tests use a fake one).
  Builder& backend(std::unique_ptr<Backend> backend);
  // Initialises the integrations, loads the GUI, runs the start-up hook and the event loop.
  // Returns the exit status; an error is what keeps the application from running at all.
  Result<int> run(const config::AppConfiguration& config);

 private:
  std::unordered_map<std::type_index, std::any> states_;
  CommandGroup shell_commands_;
  std::vector<std::unique_ptr<Integration>> integrations_;
  SetupHook setup_;
  DownloadHandler downloads_;
  EmbeddedFiles assets_;
  std::unique_ptr<Backend> backend_;
  FatalErrorDisplay show_fatal_error_;
};

}  // namespace vorla::host
