// A backend without a GUI: records windows and scripts, runs posted work at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::host::testing {

// Tests read and set the public fields directly. A placement setter goes through act() first, so a
// failing one changes no state, leaves no entry in operations and reports no event.
class FakeWindow final : public BackendWindow {
 public:
  // The parameter hides the member of the same name and has been moved from after the first
  // initialiser, hence this->spec. The member spec must stay declared before inner and visible,
  // since members are initialised in order of declaration.
  explicit FakeWindow(WindowSpec spec, std::function<void(const WindowEvent&)>* on_event = nullptr)
      : spec(std::move(spec)),
        inner(
            {static_cast<uint32_t>(this->spec.inner_size.width), static_cast<uint32_t>(this->spec.inner_size.height)}),
        visible(!this->spec.hidden),
        on_event_(on_event) {}
  const std::string& label() const override { return spec.label; }
  void focus() override { ++focus_requests; }
  // As an engine does, the new document replaces the old one at once, unless `unreachable` says
  // why the address cannot be loaded (reported at once: the fake has no loop).
  void navigate(const std::string& url, NavigationFailed failed) override {
    // A failed navigation keeps the old address and reports no document_replaced, so listeners of
    // the current document stay.
    if (!unreachable.empty()) {
      if (failed) failed(vorla::Error{unreachable});
      return;
    }
    // Set before the report, so that a handler looking at the window already sees the new address.
    spec.url = url;
    report(WindowEvent{spec.label, WindowEventKind::document_replaced});
  }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  WindowSnapshot snapshot() const override {
    WindowSnapshot s;
    s.title = spec.title;
    s.inner_size = {static_cast<uint32_t>(spec.inner_size.width), static_cast<uint32_t>(spec.inner_size.height)};
    s.maximized = maximized;
    s.minimized = minimized;
    s.fullscreen = fullscreen;
    s.decorated = decorated;
    s.visible = visible;
    return s;
  }
  std::optional<Monitor> current_monitor() const override { return std::nullopt; }
  void start_dragging() override {}
  // Changes the flag directly: unlike set_maximized(), it is not recorded in operations and cannot
  // be made to fail.
  void toggle_maximize() override { maximized = !maximized; }
  void close() override {}

  // Placement: a window without a window manager. Moves and resizes are reported at once, as on
  // Windows; `failing` names an operation that fails ("set_inner_size", "inner_size", ...).
  vorla::Result<PhysicalPosition> outer_position() const override { return query("outer_position", outer); }
  vorla::Result<PhysicalSize> inner_size() const override { return query("inner_size", inner); }
  vorla::Result<void> set_outer_position(PhysicalPosition position) override {
    if (auto done = act("set_outer_position " + std::to_string(position.x) + "," + std::to_string(position.y)); !done)
      return done;
    outer = position;
    report(WindowEvent{spec.label, WindowEventKind::moved, outer, {}});
    return {};
  }
  vorla::Result<void> set_inner_size(PhysicalSize size) override {
    if (auto done = act("set_inner_size " + std::to_string(size.width) + "x" + std::to_string(size.height)); !done)
      return done;
    inner = size;
    report(WindowEvent{spec.label, WindowEventKind::resized, {}, inner});
    return {};
  }
  vorla::Result<void> set_maximized(bool on) override { return set("set_maximized", maximized, on); }
  vorla::Result<void> set_minimized(bool on) override { return set("set_minimized", minimized, on); }
  vorla::Result<void> set_fullscreen(bool on) override { return set("set_fullscreen", fullscreen, on); }
  vorla::Result<void> set_decorated(bool on) override { return set("set_decorated", decorated, on); }
  vorla::Result<void> set_visible(bool on) override { return set("set_visible", visible, on); }

  WindowSpec spec;
  int focus_requests = 0;
  bool maximized = false;
  std::vector<std::string> scripts;
  PhysicalPosition outer;
  PhysicalSize inner;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool visible = true;
  std::string failing;
  std::string unreachable;
  std::vector<std::string> operations;  // the setters called, in order, with their arguments

 private:
  template <class T>
  vorla::Result<T> query(std::string_view name, T value) const {
    // Reads can be made to fail by name but are not recorded.
    if (failing == name) return vorla::fail(std::string(name) + " failed");
    return value;
  }
  vorla::Result<void> act(std::string operation) {
    // The name is the text up to the first space, so failing = "set_inner_size" matches
    // "set_inner_size 800x600" whatever the size. Without a space the whole text is the name.
    auto name = operation.substr(0, operation.find(' '));
    if (failing == name) return vorla::fail(name + " failed");
    operations.push_back(std::move(operation));
    return {};
  }
  vorla::Result<void> set(std::string name, bool& field, bool on) {
    if (auto done = act(name + (on ? " on" : " off")); !done) return done;
    field = on;
    return {};
  }
  void report(const WindowEvent& event) {
    // There may be no pointer at all, as in a window made without a backend, or a pointer to a
    // handler that has not been set.
    if (on_event_ && *on_event_) (*on_event_)(event);
  }

  // Points into the backend's settings instead of holding a copy, so a handler changed there later
  // is the one called. The backend must outlive the window.
  std::function<void(const WindowEvent&)>* on_event_;
};

class FakeBackend final : public Backend {
 public:
  Result<void> start(BackendSettings s) override {
    settings = std::move(s);
    return {};
  }
  Result<BackendWindow*> create_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return std::unexpected("label taken");
    // The map owns the window through a unique_ptr, so the pointer returned below stays valid
    // while further windows are added.
    auto& window = windows_[spec.label] = std::make_unique<FakeWindow>(spec, &settings.on_window_event);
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
  std::vector<Monitor> monitors() const override { return monitor_list; }
  std::optional<Monitor> primary_monitor() const override { return std::nullopt; }
  std::optional<PhysicalPosition> cursor_position() const override { return std::nullopt; }
  // There is no loop: the run is over as soon as the start callback returns, so work that must
  // happen during it has to be finished inside that callback.
  void run(std::function<void()> on_started) override { on_started(); }
  void quit() override {
    if (quit_requested) *quit_requested = true;
  }
  // Runs on the caller's own stack and thread, before this call returns. Together with
  // is_ui_thread(), which says true on every thread, this lets tests check results immediately.
  void post_to_ui(std::function<void()> work) override { work(); }
  bool is_ui_thread() const override { return true; }

  BackendSettings settings;
  std::vector<Monitor> monitor_list;
  // Outlives the backend, which the application destroys when it ends.
  bool* quit_requested = nullptr;

 private:
  // Declared after settings and therefore destroyed before it, which keeps the windows' pointers
  // to the event handler valid for as long as the windows exist.
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
};

}  // namespace vorla::host::testing
