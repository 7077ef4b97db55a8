#include "host/app.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/url.h"
#include "bridge_js.h"
#include "host/builtin_commands.h"
#include "host/local_origin.h"
#include "platform/random.h"

namespace vorla::host {

namespace {

std::thread::id ui_thread;

// The bridge's own channel-data command: exempt from the access check, and this host streams no
// channels, so it only ever answers that the channel is unknown.
constexpr std::string_view CHANNEL_DATA_COMMAND = "plugin:__internal|fetch_channel_data";

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

config::CallOrigin origin_of(const std::string& document_url) {
  config::CallOrigin origin;
  auto parsed = url::Url::parse(document_url);
  if (!parsed) return origin;  // opaque: matches no remote pattern
  origin.local = parsed->scheme() == LOCAL_SCHEME && parsed->hostname() == LOCAL_HOST;
  if (!origin.local) origin.remote = parsed->origin();
  return origin;
}

std::string rejection(std::string_view message) { return Json(message).dump(); }

}  // namespace

// ---- CommandGroup -----------------------------------------------------------------------------

CommandGroup& CommandGroup::add(std::string name, CommandHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
  return *this;
}

CommandGroup& CommandGroup::add_sync(std::string name,
                                     std::function<std::expected<Json, std::string>(const Call&)> handler) {
  return add(std::move(name), [handler = std::move(handler)](Call call) { call.settle(handler(call)); });
}

const CommandHandler* CommandGroup::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

// ---- Call -------------------------------------------------------------------------------------

struct Call::Answer {
  std::mutex mutex;
  PageReply reply;  // emptied once used
};

Call::Call(App& app, std::string command, CallerDocument caller, config::AdmittedRules admitted, Json args,
           bool bytes_payload, PageReply reply)
    : app_(&app),
      command_(std::move(command)),
      caller_(std::move(caller)),
      admitted_(admitted),
      args_(std::move(args)),
      bytes_payload_(bytes_payload),
      answer_(std::make_shared<Answer>()) {
  answer_->reply = std::move(reply);
}

void Call::resolve(Json value) { settle(std::move(value)); }

void Call::reject(std::string message) { settle(std::unexpected(std::move(message))); }

void Call::settle(std::expected<Json, std::string> outcome) {
  PageReply reply;
  {
    std::lock_guard lock(answer_->mutex);
    reply = std::exchange(answer_->reply, nullptr);
  }
  if (!reply) return;
  bool ok = outcome.has_value();
  std::string text = ok ? outcome->dump() : rejection(outcome.error());
  if (std::this_thread::get_id() == ui_thread) {
    reply(ok, std::move(text));
  } else {
    app_->post_to_ui([reply = std::move(reply), ok, text = std::move(text)] { reply(ok, text); });
  }
}

std::expected<const Json*, std::string> Call::find_arg(std::string_view key) const {
  if (bytes_payload_) {
    return std::unexpected(invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
}

std::string Call::invalid_args(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

// ---- App --------------------------------------------------------------------------------------

App::App() = default;

App::~App() {
  if (tasks_) tasks_->stop();
}

Result<BackendWindow*> App::create_window(WindowSpec spec) {
  if (backend_->find_window(spec.label)) {
    return std::unexpected(Error{"a window with label `" + spec.label + "` already exists"});
  }
  spec.init_scripts.insert(spec.init_scripts.begin(), page_scripts_.begin(), page_scripts_.end());
  auto created = backend_->create_window(spec);
  if (!created) return std::unexpected(Error{created.error()});
  for (auto& integration : integrations_) {
    integration->on_event(*this, AppEvent{AppEventKind::window_created, WindowEvent{spec.label, {}}});
  }
  return *created;
}

BackendWindow* App::window(std::string_view label) { return backend_->find_window(label); }

std::vector<BackendWindow*> App::windows() { return backend_->windows(); }

void App::post_to_ui(std::function<void()> work) { backend_->post_to_ui(std::move(work)); }

uint64_t App::listen(std::string event, EventListener listener) {
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void App::unlisten(uint64_t id) { listeners_.erase(id); }

void App::emit(const std::string& event, const Json& payload) {
  // Copy first: a listener may add or remove listeners.
  std::vector<EventListener> matching;
  for (auto& [id, entry] : listeners_) {
    if (entry.first == event) matching.push_back(entry.second);
  }
  for (auto& listener : matching) listener(payload);
  deliver_to_pages({}, event, payload);
}

void App::emit_to(std::string_view window_label, const std::string& event, const Json& payload) {
  deliver_to_pages(window_label, event, payload);
}

void App::deliver_to_pages(std::string_view window_label, const std::string& event, const Json& payload) {
  for (auto& listener : page_listeners_) {
    if (listener.event != event || (!window_label.empty() && listener.window_label != window_label)) continue;
    auto* window = backend_->find_window(listener.window_label);
    if (!window) continue;
    Json message = {{"event", event}, {"id", listener.handler}, {"payload", payload}};
    window->evaluate_script("window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.deliverEvent(" +
                            std::to_string(listener.handler) + "," + message.dump() + ")");
  }
}

void App::register_event_commands(CommandGroup& group) {
  auto valid_name = [](const std::string& name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
  };
  group.add_sync("listen", [this, valid_name](const Call& call) -> std::expected<Json, std::string> {
    auto event = call.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    auto handler = call.arg<uint64_t>("handler");
    if (!handler) return std::unexpected(handler.error());
    if (!valid_name(*event)) return std::unexpected("invalid event name `" + *event + "`");
    page_listeners_.push_back({call.caller().window_label, *event, *handler});
    return *handler;
  });
  group.add_sync("unlisten", [this](const Call& call) -> std::expected<Json, std::string> {
    auto event = call.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    auto id = call.arg<uint64_t>("eventId");
    if (!id) return std::unexpected(id.error());
    std::erase_if(page_listeners_, [&](const PageListener& l) {
      return l.handler == *id && l.event == *event && l.window_label == call.caller().window_label;
    });
    return nullptr;
  });
  group.add_sync("emit", [this, valid_name](const Call& call) -> std::expected<Json, std::string> {
    auto event = call.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    if (!valid_name(*event)) return std::unexpected("invalid event name `" + *event + "`");
    emit(*event, call.args().value("payload", Json()));
    return nullptr;
  });
  group.add_sync("emit_to", [this, valid_name](const Call& call) -> std::expected<Json, std::string> {
    auto target = call.arg<std::string>("target");
    if (!target) return std::unexpected(target.error());
    auto event = call.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    if (!valid_name(*event)) return std::unexpected("invalid event name `" + *event + "`");
    emit_to(*target, *event, call.args().value("payload", Json()));
    return nullptr;
  });
}

void App::handle_page_call(PageMessage message, PageReply reply) {
  Json body = Json::parse(message.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string() || !body.contains("key") ||
      !body["key"].is_string()) {
    std::fputs("host: dropped a malformed page call\n", stderr);
    return;
  }
  // The expected key is a secret and is never written out.
  if (!equal_in_constant_time(body["key"].get_ref<const std::string&>(), invoke_key_)) {
    std::fputs("host: dropped a page call with a wrong invocation key\n", stderr);
    return;
  }
  std::string identifier = body["cmd"].get<std::string>();
  if (identifier == CHANNEL_DATA_COMMAND) {
    reply(false, rejection("unknown channel"));
    return;
  }

  auto origin = origin_of(message.caller.url);
  auto admitted =
      config_->access_table().check(identifier, message.caller.window_label, message.caller.webview_label, origin);
  if (admitted.empty()) {
    reply(false, rejection("Command " + identifier + " not allowed by ACL"));
    return;
  }

  bool bytes = body.contains("bytes");
  Json args = bytes ? Json() : body.value("args", Json::object());
  std::string_view name = identifier;
  if (name.starts_with("plugin:")) {
    name.remove_prefix(name.find('|') == std::string_view::npos ? name.size() : name.find('|') + 1);
    name = name.substr(0, name.find('|'));
  }
  Call call(*this, std::string(name), std::move(message.caller), admitted, std::move(args), bytes, std::move(reply));
  dispatch(identifier, std::move(call));
}

void App::dispatch(std::string_view identifier, Call&& call) {
  const CommandHandler* handler = nullptr;
  if (identifier.starts_with("plugin:")) {
    auto rest = identifier.substr(7);
    auto group = groups_.find(rest.substr(0, rest.find('|')));
    if (group != groups_.end() && rest.find('|') != std::string_view::npos)
      handler = group->second.find(call.command());
  } else {
    handler = shell_commands_.find(identifier);
  }
  if (!handler) {
    call.reject("Command " + call.command() + " not found");
    return;
  }
  (*handler)(std::move(call));
}

LocalResponse App::serve_local(std::string_view path) const { return serve_embedded(assets_, path); }

// ---- Builder ----------------------------------------------------------------------------------

Builder& Builder::commands(CommandGroup shell_commands) {
  shell_commands_ = std::move(shell_commands);
  return *this;
}

Builder& Builder::integration(std::unique_ptr<Integration> integration) {
  integrations_.push_back(std::move(integration));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::assets(EmbeddedFiles files) {
  assets_ = std::move(files);
  return *this;
}

Result<int> Builder::run(const config::AppConfiguration& config) {
  ui_thread = std::this_thread::get_id();
  App app;
  app.config_ = &config;
  app.states_ = std::move(states_);
  app.shell_commands_ = std::move(shell_commands_);
  app.integrations_ = std::move(integrations_);
  app.assets_ = std::move(assets_);

  for (auto& integration : app.integrations_) {
    auto name = std::string(integration->name());
    auto initialised = integration->initialise(app, config.plugin_settings(name));
    if (!initialised) return std::unexpected(Error{name + ": " + initialised.error().message});
    integration->register_commands(app.groups_[name]);
  }
  app.register_event_commands(app.groups_["event"]);
  register_builtin_commands(app, app.groups_);

  auto key = platform::random_hex(16);
  if (!key) return std::unexpected(Error{key.error()});
  app.invoke_key_ = std::move(*key);
  std::string bridge(BRIDGE_JS);
  bridge.replace(bridge.find("@VORLA_INVOKE_KEY@"), 18, app.invoke_key_);
  app.page_scripts_.push_back(std::move(bridge));
  for (auto& integration : app.integrations_) {
    if (auto script = integration->page_script(); !script.empty()) app.page_scripts_.push_back(std::move(script));
  }

  if (backend_) {
    app.backend_ = std::move(backend_);
  } else {
    auto backend = load_backend();
    if (!backend) return std::unexpected(Error{backend.error()});
    app.backend_ = std::move(*backend);
  }
  BackendSettings settings;
  settings.identifier = std::string(config.identifier);
  settings.local_scheme = std::string(LOCAL_SCHEME);
  settings.serve_local = [&app](std::string_view path) { return app.serve_local(path); };
  settings.on_page_call = [&app](PageMessage message, PageReply reply) {
    app.handle_page_call(std::move(message), std::move(reply));
  };
  settings.on_window_event = [&app](const WindowEvent& event) {
    if (event.kind == WindowEventKind::destroyed) {
      std::erase_if(app.page_listeners_, [&](const auto& l) { return l.window_label == event.label; });
    }
    for (auto& integration : app.integrations_) {
      integration->on_event(app, AppEvent{AppEventKind::window_event, event});
    }
  };
  if (auto started = app.backend_->start(std::move(settings)); !started) {
    return std::unexpected(Error{started.error()});
  }
  app.tasks_ = std::make_unique<TaskExecutor>(2);

  int status = 0;
  app.backend_->run([&] {
    if (auto ready = setup_ ? setup_(app) : Result<>{}; !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().message.c_str());
      status = 1;
      app.backend_->quit();
      return;
    }
    for (auto& integration : app.integrations_) {
      integration->on_event(app, AppEvent{AppEventKind::started, {}});
    }
  });
  for (auto& integration : app.integrations_) {
    integration->on_event(app, AppEvent{AppEventKind::exit_requested, {}});
  }
  app.tasks_->stop();
  return status;
}

}  // namespace vorla::host
