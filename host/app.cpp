/*
 * Turns what a Builder collected into a running App, hands the backend its callbacks and answers
 * the calls that pages make. A page call passes the key check, parsing, the access table and then
 * dispatch(), which hands it to a handler. In run() the integrations initialise and register
 * commands before the backend starts; the task executor follows, then the loop. Once the loop
 * returns, the ending flag goes up first, then the exit hooks run and the workers stop. The App
 * lives in run()'s own frame, so the backend's callbacks can hold it by reference.
 */
#include "host/app.h"

#include <algorithm>
#include <condition_variable>

#include "base/log.h"
#include "base/url.h"
#include "host/builtin_commands.h"
#include "host/local_origin.h"
#include "host/page_call.h"
#include "page_bridge_script.h"
#include "platform/random.h"

namespace vorla::host {

namespace {

// The bridge's own channel-data command: exempt from the access check, and this host streams no
// channels, so it only ever answers that the channel is unknown.
constexpr std::string_view CHANNEL_DATA_COMMAND = "plugin:__internal|fetch_channel_data";

// Collects the differing bits of all bytes instead of leaving at the first mismatch, so the time
// taken does not tell how much of the key matched: "ab" against "ac" leaves diff at 1. Only a
// different length returns early.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// For a page call, the engine's serialized origin, never the document's URL: a sandboxed document
// keeps the URL of an admitted origin but has an opaque origin ("null"), which matches no entry.
// A URL (of a download, say) is judged by its origin.
config::CallOrigin origin_of(std::string_view origin_or_url) {
  config::CallOrigin origin;
  auto parsed = url::Url::parse(origin_or_url);
  if (!parsed) return origin;  // opaque: matches no remote pattern
  origin.local = parsed->scheme() == LOCAL_SCHEME && parsed->hostname() == LOCAL_HOST;
  if (!origin.local) origin.remote = parsed->origin();
  return origin;
}

// A PageReply takes JSON text, so even a plain error message has to become a JSON string.
std::string rejection(std::string_view message) { return page_json(Json(message)); }

// Where the bridge script takes the invocation key.
constexpr std::string_view INVOKE_KEY_PLACEHOLDER = "@VORLA_INVOKE_KEY@";

}  // namespace

// ---- App --------------------------------------------------------------------------------------

App::App() = default;

App::~App() {
  // Null when run() returned before making the executor. After a complete run this is a second
  // stop(), following the one in run().
  if (tasks_) tasks_->stop();
}

Result<BackendWindow*> App::create_window(WindowSpec spec) {
  if (backend_->find_window(spec.label)) {
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  }
  // At the front, so that the window's own scripts find the bridge in place: page scripts [bridge,
  // a] and a spec with [w] run as bridge, a, w.
  spec.init_scripts.insert(spec.init_scripts.begin(), page_scripts_.begin(), page_scripts_.end());
  // Shown only after the hooks have run, so that a window restored elsewhere never jumps there.
  spec.hidden = true;
  auto created = backend_->create_window(spec);
  if (!created) return std::unexpected(created.error());
  for (auto& integration : integrations_) {
    // The inner kind is value-initialised and therefore reads `moved`; only the label carries
    // meaning here, and hooks must go by the AppEventKind.
    integration->on_event(*this, AppEvent{AppEventKind::window_created, WindowEvent{spec.label, {}}});
  }
  // A hook may have shown it already (and given it the focus); every window of the host is visible.
  BackendWindow* window = *created;
  // A failure to show is dropped: the window exists by now, and the caller gets it either way.
  if (!window->snapshot().visible) (void)window->set_visible(true);
  return window;
}

BackendWindow* App::window(std::string_view label) { return backend_->find_window(label); }

std::vector<BackendWindow*> App::windows() { return backend_->windows(); }

// Needs backend_, which run() sets only after the integrations have initialised, so initialise()
// cannot post.
void App::post_to_ui(std::function<void()> work) { backend_->post_to_ui(std::move(work)); }

void App::cleanup_before_exit() {
  auto run_hooks = [this] {
    for (auto& integration : integrations_) integration->on_event(*this, AppEvent{AppEventKind::exit_requested, {}});
    backend_->release_engine();
  };
  // On the UI thread the hooks run directly: waiting here for posted work would block the very
  // loop that has to run it.
  if (backend_->is_ui_thread()) return run_hooks();
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  // Shared with the posted work, which may still run after this call has given up waiting and its
  // frame is gone.
  auto done = std::make_shared<Done>();
  post_to_ui([run_hooks, done] {
    run_hooks();
    // Set under the mutex, so that the change cannot slip in between the waiter's check and its
    // sleep and leave the notification unheard.
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  });
  std::unique_lock lock(done->mutex);
  // Once the loop is over the posted work may never run; the stop token, triggered by run(), ends
  // the wait then.
  wait_unless_stopped(lock, done->changed, tasks_->stop_token(), [&] { return done->done; });
}

bool App::ending() const {
  // The answer can be out of date as soon as the lock is released; work that depends on it belongs
  // in run_unless_ending().
  std::lock_guard lock(ending_mutex_);
  return ending_;
}

bool App::run_unless_ending(const std::function<void()>& work) {
  std::lock_guard lock(ending_mutex_);
  if (ending_) return false;
  // Runs with the mutex held, so begin_ending() on the UI thread blocks until it returns. The
  // mutex is not recursive: `work` must not call ending() or run_unless_ending() either.
  work();
  return true;
}

void App::begin_ending() {
  std::lock_guard lock(ending_mutex_);
  ending_ = true;
}

uint64_t App::listen(std::string event, EventListener listener) {
  return events_.listen(std::move(event), std::move(listener));
}

void App::unlisten(uint64_t id) { events_.unlisten(id); }

void App::emit(const std::string& event, const Json& payload) { events_.emit(event, payload); }

void App::emit_to(std::string_view window_label, const std::string& event, const Json& payload) {
  events_.emit_to(window_label, event, payload);
}

void App::handle_page_call(PageMessage message, PageReply reply) {
  // Checked before anything the page wrote is read. The expected key is a secret: never written out.
  if (!equal_in_constant_time(message.key, invoke_key_)) {
    log_line("host", "dropped a page call with a wrong invocation key");
    // Returns without calling `reply`, unlike the refusals below, which each send a rejection.
    return;
  }
  auto read = read_page_call(message.body);
  if (!read) {
    reply(false, rejection(read.error().message));
    return;
  }
  const std::string& identifier = read->command;
  if (identifier == CHANNEL_DATA_COMMAND) {
    reply(false, rejection("unknown channel"));
    return;
  }

  const config::CallOrigin& origin = judge_call_origin(message.caller.origin);
  // Judged on the full identifier before any lookup, so a command that is not granted gets the
  // same answer whether or not it exists.
  auto admitted =
      config_->access_table().check(identifier, message.caller.window_label, message.caller.webview_label, origin);
  if (admitted.empty()) {
    reply(false, rejection("Command " + identifier + " not allowed by ACL"));
    return;
  }

  auto id = CommandId::parse(identifier);
  // Moves the caller out of the message, so the origin and labels must have been used by now.
  // `identifier` stays valid, as read->command is not moved.
  Call call(*this, id.name, std::move(message.caller), admitted, std::move(read->args), read->bytes, std::move(reply));
  dispatch(id, std::move(call));
}

void App::dispatch(const CommandId& id, Call&& call) {
  const CommandHandler* handler = nullptr;
  // No group means the shell's own commands. An unknown group and an unknown name both leave the
  // handler null and end in the same rejection.
  if (id.group.empty()) {
    handler = shell_commands_.find(id.name);
  } else if (auto group = groups_.find(id.group); group != groups_.end()) {
    handler = group->second.find(id.name);
  }
  if (!handler) {
    call.reject("Command " + id.name + " not found");
    return;
  }
  (*handler)(std::move(call));
}

const config::CallOrigin& App::judge_call_origin(std::string_view origin) {
  // The optional starts empty and so differs from any string, even an empty one: the first call is
  // always parsed. The returned reference is overwritten when a call from another origin is
  // judged.
  if (last_call_origin_ != origin) {
    last_call_judgement_ = origin_of(origin);
    last_call_origin_ = std::string(origin);
  }
  return last_call_judgement_;
}

bool App::admits_page(std::string_view window_label, std::string_view url) const {
  // The window's label serves as the web view's label too, since a window holds one web view.
  return config_->access_table().admits(window_label, window_label, origin_of(url));
}

LocalResponse App::serve_local(std::string_view path) const { return serve_embedded(assets_, path); }

// ---- Builder ----------------------------------------------------------------------------------

Builder& Builder::commands(CommandGroup shell_commands) {
  shell_commands_ = std::move(shell_commands);
  return *this;
}

Builder& Builder::integration(std::unique_ptr<Integration> integration) {
  // The order of these calls is the order in which integrations initialise, add their page scripts
  // and hear events.
  integrations_.push_back(std::move(integration));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::downloads(DownloadHandler handler) {
  downloads_ = std::move(handler);
  return *this;
}

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::fatal_error_display(FatalErrorDisplay show) {
  show_fatal_error_ = std::move(show);
  return *this;
}

Builder& Builder::assets(EmbeddedFiles files) {
  assets_ = std::move(files);
  return *this;
}

Result<int> Builder::run(const config::AppConfiguration& config) {
  // The Builder's parts are moved into the App, so a Builder is good for one run. The
  // configuration is only pointed to and must outlive the call.
  App app;
  app.config_ = &config;
  app.states_ = std::move(states_);
  app.shell_commands_ = std::move(shell_commands_);
  app.integrations_ = std::move(integrations_);
  app.assets_ = std::move(assets_);

  for (auto& integration : app.integrations_) {
    auto name = std::string(integration->name());
    auto initialised = integration->initialise(app, config.plugin_settings(name));
    if (!initialised) return std::unexpected(name + ": " + initialised.error().message);
    // The group carries the integration's name, and dispatch() finds its commands under it. An
    // integration that fails to initialise ends the run before the backend is loaded or started.
    integration->register_commands(app.groups_[name]);
  }
  app.events_.register_commands(app.groups_["event"]);
  register_builtin_commands(app, app.groups_);

  auto key = platform::random_hex(16);
  if (!key) return std::unexpected(key.error());
  app.invoke_key_ = std::move(*key);
  std::string bridge(PAGE_BRIDGE_SCRIPT);
  // The script must contain the placeholder: find() would otherwise give npos, and replace()
  // throws on that.
  bridge.replace(bridge.find(INVOKE_KEY_PLACEHOLDER), INVOKE_KEY_PLACEHOLDER.size(), app.invoke_key_);
  app.page_scripts_.push_back(std::move(bridge));
  for (auto& integration : app.integrations_) {
    if (auto script = integration->page_script(); !script.empty()) app.page_scripts_.push_back(std::move(script));
  }

  if (backend_) {
    app.backend_ = std::move(backend_);
  } else {
    auto backend = load_backend();
    if (!backend) return std::unexpected(backend.error());
    app.backend_ = std::move(*backend);
  }
  BackendSettings settings;
  settings.identifier = std::string(config.identifier);
  settings.icon = {config.icon.width, config.icon.height, config.icon.rgba};
  settings.local_scheme = std::string(LOCAL_SCHEME);
  // Every path of the local origin serves the fallback page.
  settings.fallback_url = std::string(LOCAL_SCHEME) + "://" + std::string(LOCAL_HOST) + "/";
  settings.serve_local = [&app](std::string_view path) { return app.serve_local(path); };
  settings.on_page_call = [&app](PageMessage message, PageReply reply) {
    app.handle_page_call(std::move(message), std::move(reply));
  };
  settings.on_window_event = [&app](const WindowEvent& event) {
    // Page listeners belong to top-level documents: none of the window's can hear any more.
    if (event.kind == WindowEventKind::destroyed || event.kind == WindowEventKind::document_replaced) {
      // Before the integrations hear of it, so that an event emitted from their hooks no longer
      // goes to listeners of the document that went.
      app.events_.forget_window(event.label);
    }
    for (auto& integration : app.integrations_) {
      integration->on_event(app, AppEvent{AppEventKind::window_event, event});
    }
  };
  settings.on_external_link = [&app](const ExternalLink& link) {
    if (app.external_links_) app.external_links_(link);
  };
  settings.on_download = [&app, handler = std::move(downloads_)](const DownloadRequest& request) {
    return handler ? handler(app, request) : std::nullopt;
  };
  int status = 0;
  std::string setup_failure;
  auto fail_setup = [&](const Error& error) {
    // The first failure wins: the hook and the backend can both report one, and the later is
    // ignored. quit() then ends the loop, and run() returns status 1 rather than an error.
    if (!setup_failure.empty()) return;
    setup_failure = "Failed to setup app: " + error.message;
    log_line("", setup_failure);
    status = 1;
    app.backend_->quit();
  };
  // The start-up's windows can fail after the hook (their web views come up later on Windows).
  settings.on_fatal_error = fail_setup;
  if (auto started = app.backend_->start(std::move(settings)); !started) {
    return std::unexpected(started.error());
  }
  // Made before the loop, so that the setup hook can already use tasks(); during the integrations'
  // initialise() it is still null.
  app.tasks_ = std::make_unique<TaskExecutor>(2);

  app.backend_->run([&] {
    // Without a hook the setup counts as successful. After a failure the integrations never hear
    // `started`, though they still get `exit_requested` below.
    if (auto ready = setup_ ? setup_(app) : Result<>{}; !ready) {
      fail_setup(ready.error());
      return;
    }
    for (auto& integration : app.integrations_) {
      integration->on_event(app, AppEvent{AppEventKind::started, {}});
    }
  });
  // Waits for work inside run_unless_ending() to finish and lets none start afterwards, so the
  // exit hooks do not overlap with it.
  app.begin_ending();
  for (auto& integration : app.integrations_) {
    // Integrations may hear this a second time if cleanup_before_exit() ran and the loop still
    // returned, so their exit hooks have to bear repetition.
    integration->on_event(app, AppEvent{AppEventKind::exit_requested, {}});
  }
  app.tasks_->stop();
  // Shown once the loop has ended, so that nothing of the application runs behind it.
  if (!setup_failure.empty() && show_fatal_error_) show_fatal_error_(config.product_name, setup_failure);
  return status;
}

}  // namespace vorla::host
