// The portable window host: the application builder, managed state, integrations in order, the
// start-up hook, page commands behind the access check, events, windows by label and background
// tasks. The GUI toolkit sits behind host/backend.h.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_mismatch.h"
#include "config/access_table.h"
#include "config/app_configuration.h"
#include "host/backend.h"
#include "host/tasks.h"

namespace vorla::host {

using Json = nlohmann::json;

// A failure whose text is what the user (or the calling page) sees.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

class App;
class Call;

// Scheme and host of the local origin, which serves the embedded files.
inline constexpr std::string_view LOCAL_SCHEME = "vorla-app";
inline constexpr std::string_view LOCAL_HOST = "localhost";

// The window host's own version, which pages of the local origin can ask for.
inline constexpr std::string_view HOST_VERSION = "0.1.2";

using CommandHandler = std::function<void(Call)>;

// Files served on the local origin, by key ("/index.html").
using EmbeddedFiles = std::map<std::string, std::string_view, std::less<>>;

// The commands of one group or integration, by command name.
class CommandGroup {
 public:
  CommandGroup& add(std::string name, CommandHandler handler);
  // For commands that answer at once: the value resolves the page's promise, the text rejects it.
  CommandGroup& add_sync(std::string name, std::function<std::expected<Json, std::string>(const Call&)> handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// One admitted page call, handed to its command. Copies share one answer: the first settle wins,
// from any thread (the answer is carried to the UI thread).
class Call {
 public:
  App& app() const { return *app_; }
  const std::string& command() const { return command_; }
  const CallerDocument& caller() const { return caller_; }
  const config::AdmittedRules& admitted() const { return admitted_; }
  const Json& args() const { return args_; }

  // The argument named `key`, converted to T, or the page's "invalid args" text.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto value = find_arg(key);
    if (!value) return std::unexpected(value.error());
    return convert<T>(key, **value);
  }
  // Like arg(), but a missing key or null gives nothing instead of an error.
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto value = find_arg(key);
    if (!value || (*value)->is_null()) return std::optional<T>{};
    auto converted = convert<T>(key, **value);
    if (!converted) return std::unexpected(converted.error());
    return std::optional<T>{std::move(*converted)};
  }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string invalid_args(std::string_view key, std::string_view detail) const;

  void resolve(Json value = nullptr);
  void reject(std::string message);
  void settle(std::expected<Json, std::string> outcome);

  Call(App& app, std::string command, CallerDocument caller, config::AdmittedRules admitted, Json args,
       bool bytes_payload, PageReply reply);

 private:
  std::expected<const Json*, std::string> find_arg(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> convert(std::string_view key, const Json& value) const {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(invalid_args(key, json::type_mismatch(value, expected_type<T>())));
    }
  }
  template <class T>
  static const char* expected_type() {
    if constexpr (std::is_same_v<T, std::string>)
      return "a string";
    else if constexpr (std::is_same_v<T, bool>)
      return "a boolean";
    else if constexpr (std::is_integral_v<T>)
      return "an integer";
    else if constexpr (std::is_floating_point_v<T>)
      return "a number";
    else
      return "a value of the command's type";
  }

  App* app_;
  std::string command_;
  CallerDocument caller_;
  config::AdmittedRules admitted_;
  Json args_;
  bool bytes_payload_;
  struct Answer;
  std::shared_ptr<Answer> answer_;
};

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

using SetupHook = std::function<Result<>(App&)>;
using EventListener = std::function<void(const Json& payload)>;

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
  void dispatch(std::string_view identifier, Call&& call);
  void deliver_to_pages(std::string_view window_label, const std::string& event, const Json& payload);
  void register_event_commands(CommandGroup& group);

  struct PageListener {
    std::string window_label;
    std::string event;
    uint64_t handler;
  };

  std::unordered_map<std::type_index, std::any> states_;
  const config::AppConfiguration* config_ = nullptr;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<TaskExecutor> tasks_;
  std::vector<std::unique_ptr<Integration>> integrations_;
  CommandGroup shell_commands_;
  std::map<std::string, CommandGroup, std::less<>> groups_;
  std::vector<std::string> page_scripts_;  // the host's bridge first, then the integrations'
  std::string invoke_key_;
  EmbeddedFiles assets_;
  std::map<uint64_t, std::pair<std::string, EventListener>> listeners_;
  std::vector<PageListener> page_listeners_;
  uint64_t next_listener_ = 1;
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
  EmbeddedFiles assets_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace vorla::host
