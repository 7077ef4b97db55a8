#include "src/lib/run.h"

#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "config/access_table.h"
#include "config/app_configuration.h"
#include "fallback_page.h"
#include "host/app.h"
#include "integrations/deep_link/deep_link.h"
#include "integrations/notifications/notifications.h"
#include "integrations/opener/opener.h"
#include "integrations/placement/window_state.h"
#include "integrations/single_instance/single_instance.h"
#include "platform/environment.h"
#include "platform/fatal_error.h"
#include "src/lib/auth_state.h"
#include "src/lib/downloads.h"
#include "src/lib/intake.h"
#include "src/lib/open_external.h"
#include "src/lib/shell_windows.h"
#include "src/lib/sign_in.h"
#include "updates/task.h"
#include "updates/updater.h"

namespace vorla::shell {

namespace {

constexpr std::size_t CONFIGURATION_STACK = 8 * 1024 * 1024;
constexpr int FATAL_STATUS = 101;

// Runs the system openers one after another on the task executor: a slow opener must not stop
// the UI loop, and the pages get their answers in the order they asked.
class OpenerQueue : public std::enable_shared_from_this<OpenerQueue> {
 public:
  void add(host::TaskExecutor& tasks, std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
      if (running_) return;
      running_ = true;
    }
    tasks.spawn([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          running_ = false;
          return;
        }
        work = std::move(pending_.front());
        pending_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool running_ = false;
};

host::CommandGroup shell_commands() {
  host::CommandGroup commands;
  commands.add_sync("open_child_window", [](const host::Call& call) -> Result<host::Json> {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    if (auto opened = open_child_window(call.app(), *path); !opened) return std::unexpected(opened.error());
    return nullptr;
  });
  // The sign-in's browser launch shares the queue: both start system openers.
  auto openers = std::make_shared<OpenerQueue>();
  commands.add("open_external", [openers](host::Call call) {
    auto& tasks = call.app().tasks();
    // Argument errors wait their turn too: every answer keeps the order of the calls.
    openers->add(tasks, [call = std::move(call)]() mutable {
      auto url = call.arg<std::string>("url");
      if (!url) return call.reject(url.error());
      if (auto opened = open_external(*url); !opened) return call.reject(opened.error());
      call.resolve();
    });
  });
  commands.add("start_desktop_auth", [openers](host::Call call) {
    auto& tasks = call.app().tasks();
    openers->add(tasks, [call = std::move(call)]() mutable {
      if (auto started = start_desktop_auth(call.app()); !started) return call.reject(started.error());
      call.resolve(nullptr);
    });
  });
  return commands;
}

// The integrations live as long as the application that owns them.
Result<> setup(host::App& app, integrations::DeepLink& deep_link) {
  if (auto created = create_main_window(app); !created) return created;
  if (auto registered = deep_link.register_all(); !registered) return registered;
  subscribe_to_deep_links(app, deep_link);
  if (auto picked = pick_up_launch_links(app, deep_link); !picked) return picked;
  // Last: the task runs beside the event loop for the rest of the process, never awaited.
  updates::start_update_task(app);
  return {};
}

// Builds the configuration on a thread of its own with a large stack; exits on failure.
std::optional<config::AppConfiguration> build_configuration_or_exit() {
  std::optional<Result<config::AppConfiguration>> built;
  auto ran = platform::run_on_thread(CONFIGURATION_STACK, [&] { built = config::build_configuration(); });
  if (!ran) {
    log_line("", "unable to create thread with 8MiB stack");
    platform::show_fatal_error("Vorla", "unable to create thread with 8MiB stack");
    std::exit(FATAL_STATUS);
  }
  if (!*built) {
    const std::string text = "the generated configuration failed during creation: " + built->error().message;
    log_line("", text);
    platform::show_fatal_error("Vorla", text);
    std::exit(FATAL_STATUS);
  }
  return std::move(**built);
}

}  // namespace

host::Builder assemble(std::optional<platform::LaunchClaim> launch) {
  host::Builder builder;
  builder.manage_in_place<AuthState>();
  builder.commands(shell_commands());
  // The guard's callback needs the deep-link integration, which initialises later in the order.
  auto deep_link = std::make_unique<integrations::DeepLink>(platform::command_line_arguments());
  auto& links = *deep_link;
  builder.integration(std::make_unique<integrations::SingleInstance>(relaunch_callback(links), std::move(launch)));
  builder.integration(std::make_unique<integrations::placement::WindowState>());
  builder.integration(updates::updater_integration());
  builder.integration(std::move(deep_link));
  builder.integration(std::make_unique<integrations::Opener>());
  builder.integration(std::make_unique<integrations::Notifications>());
  builder.setup([&links](host::App& app) { return setup(app, links); });
  builder.downloads(admit_download);
  builder.fatal_error_display(platform::show_fatal_error);
  builder.assets({{"/index.html", FALLBACK_PAGE}});
  return builder;
}

int run(std::optional<platform::LaunchClaim> launch) {
  auto builder = assemble(std::move(launch));
  auto configuration = build_configuration_or_exit();
  auto status = builder.run(*configuration);
  if (!status) {
    const std::string text = "error while running the Vorla desktop app: " + status.error().message;
    log_line("", text);
    platform::show_fatal_error(configuration->product_name, text);
    return FATAL_STATUS;
  }
  return *status;
}

int print_access_table() {
  auto configuration = build_configuration_or_exit();
  config::print_access_table(configuration->access_table(), std::cout);
  return 0;
}

}  // namespace vorla::shell
