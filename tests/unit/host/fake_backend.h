// A backend without a GUI: records windows and scripts, runs posted work at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::host::testing {

class FakeWindow final : public BackendWindow {
 public:
  explicit FakeWindow(WindowSpec spec) : spec(std::move(spec)) {}
  const std::string& label() const override { return spec.label; }
  void focus() override { ++focus_requests; }
  void navigate(const std::string& url) override { spec.url = url; }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  WindowSnapshot snapshot() const override {
    WindowSnapshot s;
    s.title = spec.title;
    s.inner_size = {static_cast<uint32_t>(spec.inner_size.width), static_cast<uint32_t>(spec.inner_size.height)};
    return s;
  }
  std::optional<Monitor> current_monitor() const override { return std::nullopt; }
  void start_dragging() override {}
  void toggle_maximize() override { maximized = !maximized; }
  void close() override {}

  WindowSpec spec;
  int focus_requests = 0;
  bool maximized = false;
  std::vector<std::string> scripts;
};

class FakeBackend final : public Backend {
 public:
  Result<void> start(BackendSettings s) override {
    settings = std::move(s);
    return {};
  }
  Result<BackendWindow*> create_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return std::unexpected("label taken");
    auto& window = windows_[spec.label] = std::make_unique<FakeWindow>(spec);
    return window.get();
  }
  BackendWindow* find_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<BackendWindow*> windows() override {
    std::vector<BackendWindow*> all;
    for (auto& [label, window] : windows_) all.push_back(window.get());
    return all;
  }
  std::vector<Monitor> monitors() const override { return {}; }
  std::optional<Monitor> primary_monitor() const override { return std::nullopt; }
  std::optional<PhysicalPosition> cursor_position() const override { return std::nullopt; }
  void run(std::function<void()> on_started) override { on_started(); }
  void quit() override {
    if (quit_requested) *quit_requested = true;
  }
  void post_to_ui(std::function<void()> work) override { work(); }
  bool is_ui_thread() const override { return true; }

  BackendSettings settings;
  // Outlives the backend, which the application destroys when it ends.
  bool* quit_requested = nullptr;

 private:
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

}  // namespace vorla::host::testing
