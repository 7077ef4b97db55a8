// Test program for the single-instance guard: the real integration on the real host core, with a
// backend that has an event loop but no windows, so that many launches cost little.
//   A first (or independent) instance prints "role first" (or "role independent"), then one line
//   "relaunch {json}" per hand-over it receives, and ends when its standard input closes.
//   A forwarding launch prints nothing and ends with status 0.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/app_configuration.h"
#include "host/app.h"
#include "integrations/single_instance/single_instance.h"

namespace {

using namespace vorla;

class LoopBackend final : public host::Backend {
 public:
  std::expected<void, host::BackendError> start(host::BackendSettings) override { return {}; }
  std::expected<host::BackendWindow*, host::BackendError> create_window(const host::WindowSpec&) override {
    return std::unexpected("no windows here");
  }
  host::BackendWindow* find_window(std::string_view) override { return nullptr; }
  std::vector<host::BackendWindow*> windows() override { return {}; }
  std::vector<host::Monitor> monitors() const override { return {}; }
  std::optional<host::Monitor> primary_monitor() const override { return std::nullopt; }
  std::optional<host::PhysicalPosition> cursor_position() const override { return std::nullopt; }
  void run(std::function<void()> on_started) override {
    on_started();
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    ready_.notify_one();
  }
  void post_to_ui(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

void print_relaunch(host::App&, std::vector<std::string> arguments, std::string working_directory) {
  host::Json line = {{"arguments", arguments}, {"working_directory", working_directory}};
  std::cout << "relaunch " << line.dump() << std::endl;
}

}  // namespace

int main() {
  auto guard = std::make_unique<integrations::SingleInstance>(print_relaunch);
  auto* integration = guard.get();
  config::AppConfiguration configuration;
  auto backend = std::make_unique<LoopBackend>();
  std::thread stdin_watch;

  host::Builder builder;
  builder.integration(std::move(guard));
  builder.backend(std::move(backend));
  builder.setup([&](host::App& app) -> host::Result<> {
    bool first = integration->role() == platform::InstanceRole::first;
    std::cout << "role " << (first ? "first" : "independent") << std::endl;
    stdin_watch = std::thread([&app] {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      app.post_to_ui([&app] { app.backend().quit(); });
    });
    return {};
  });
  auto status = builder.run(configuration);
  if (stdin_watch.joinable()) stdin_watch.join();
  if (!status) {
    std::fprintf(stderr, "probe: %s\n", status.error().message.c_str());
    return 1;
  }
  return *status;
}
