/*
 * Fills the app, window and webview command groups with handlers that answer pages in JSON.
 * Commands about one window go through target_window, which finds the caller's window again on
 * each call, then read its snapshot or run an action on it. The others ask the App, its backend or
 * its configuration. Handlers keep references to these instead of copies, so the App must outlive
 * the groups.
 */
#include "host/builtin_commands.h"

#include <algorithm>

namespace vorla::host {

namespace {

// Each inner pair starts with a string, so the JSON library builds an object from the braces, here
// {"x": ..., "y": ...}, and not an array of arrays.
Json to_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json to_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
Json to_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", to_json(m.position)},
          {"size", to_json(m.size)},
          {"workArea", {{"position", to_json(m.work_area_position)}, {"size", to_json(m.work_area_size)}}},
          {"scaleFactor", m.scale_factor}};
}
// No monitor becomes JSON null, so the page gets a resolved null rather than an error.
Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(); }

using Answer = Result<Json>;

// A window command acts on the calling window only: the access table grants a window the right
// to act on itself, not on the others.
Result<BackendWindow*> target_window(const Call& call) {
  // Looked up by label on every call and not kept by the handler, so a window that has gone gives
  // an error instead of a dangling pointer.
  if (auto* window = call.app().window(call.caller().window_label)) return window;
  return std::unexpected("window not found");
}

// Registers a command answering from the target window's snapshot.
void add_window_query(CommandGroup& group, std::string name, std::function<Json(const WindowSnapshot&)> read) {
  // The reader moves into the handler, which outlives this function. The snapshot is taken anew on
  // each call, so the answer follows the window's present state.
  group.add_sync(std::move(name), [read = std::move(read)](const Call& call) -> Answer {
    auto window = target_window(call);
    if (!window) return std::unexpected(window.error());
    return read((*window)->snapshot());
  });
}

void add_window_action(CommandGroup& group, std::string name, void (BackendWindow::*action)()) {
  group.add_sync(std::move(name), [action](const Call& call) -> Answer {
    auto window = target_window(call);
    if (!window) return std::unexpected(window.error());
    ((*window)->*action)();
    // An action has no value to report, so the page's promise resolves with null.
    return nullptr;
  });
}

Json labels(App& app) {
  // Starts as an array and not as a default Json, so that having no windows gives [] and not null.
  Json all = Json::array();
  for (auto* window : app.windows()) all.push_back(window->label());
  return all;
}

void register_window(App& app, CommandGroup& group) {
  using S = WindowSnapshot;
  add_window_query(group, "title", [](const S& s) { return Json(s.title); });
  add_window_query(group, "inner_position", [](const S& s) { return to_json(s.inner_position); });
  add_window_query(group, "outer_position", [](const S& s) { return to_json(s.outer_position); });
  add_window_query(group, "inner_size", [](const S& s) { return to_json(s.inner_size); });
  add_window_query(group, "outer_size", [](const S& s) { return to_json(s.outer_size); });
  add_window_query(group, "scale_factor", [](const S& s) { return Json(s.scale_factor); });
  add_window_query(group, "theme", [](const S& s) { return Json(s.theme); });
  const std::pair<const char*, bool S::*> flags[] = {
      {"is_focused", &S::focused},       {"is_maximized", &S::maximized},     {"is_minimized", &S::minimized},
      {"is_fullscreen", &S::fullscreen}, {"is_decorated", &S::decorated},     {"is_resizable", &S::resizable},
      {"is_visible", &S::visible},       {"is_maximizable", &S::maximizable}, {"is_minimizable", &S::minimizable},
      {"is_closable", &S::closable},     {"is_enabled", &S::enabled},         {"is_always_on_top", &S::always_on_top},
  };
  // The handler copies the member pointer, because the table is gone once this function returns.
  // With "is_focused", for example, member is &S::focused and the answer is s.*member, a JSON
  // boolean.
  for (auto [name, member] : flags) {
    add_window_query(group, name, [member](const S& s) { return Json(s.*member); });
  }
  add_window_action(group, "start_dragging", &BackendWindow::start_dragging);
  add_window_action(group, "internal_toggle_maximize", &BackendWindow::toggle_maximize);

  // Needs no calling window, unlike the commands built on target_window, so it lists the labels of
  // all the windows the App holds.
  group.add_sync("get_all_windows", [&app](const Call&) -> Answer { return labels(app); });
  group.add_sync("current_monitor", [](const Call& call) -> Answer {
    auto window = target_window(call);
    if (!window) return std::unexpected(window.error());
    return to_json((*window)->current_monitor());
  });
  group.add_sync("primary_monitor", [&app](const Call&) -> Answer { return to_json(app.backend().primary_monitor()); });
  group.add_sync("available_monitors", [&app](const Call&) -> Answer {
    Json all = Json::array();
    for (const auto& monitor : app.backend().monitors()) all.push_back(to_json(monitor));
    return all;
  });
  group.add_sync("cursor_position", [&app](const Call&) -> Answer {
    auto position = app.backend().cursor_position();
    // An unknown position is an error here, whereas a point outside all monitors in
    // monitor_from_point is a plain null.
    if (!position) return std::unexpected("the cursor position is not available");
    return to_json(*position);
  });
  group.add_sync("monitor_from_point", [&app](const Call& call) -> Answer {
    // Whole numbers convert to double too. x is read first, so when both are missing the error
    // names x.
    auto x = call.arg<double>("x");
    if (!x) return std::unexpected(x.error());
    auto y = call.arg<double>("y");
    if (!y) return std::unexpected(y.error());
    for (const auto& m : app.backend().monitors()) {
      // The left and top edges belong to the monitor, the right and bottom ones do not, so
      // side-by-side monitors never both claim a point. With one at x 0 of width 1920 and the next
      // at 1920, 1919.5 falls in the first and 1920 in the second.
      if (*x >= m.position.x && *x < m.position.x + double(m.size.width) && *y >= m.position.y &&
          *y < m.position.y + double(m.size.height)) {
        return to_json(m);
      }
    }
    return nullptr;
  });
}

void register_webview(App& app, CommandGroup& group) {
  group.add_sync("get_all_webviews", [&app](const Call&) -> Answer {
    Json all = Json::array();
    // Each window is listed as one web view under the window's own label, so both fields hold the
    // same text.
    for (auto* window : app.windows()) all.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
    return all;
  });
  // Position and size are those of the window's inner area, the same values that inner_position
  // and inner_size give.
  add_window_query(group, "webview_position", [](const WindowSnapshot& s) { return to_json(s.inner_position); });
  add_window_query(group, "webview_size", [](const WindowSnapshot& s) { return to_json(s.inner_size); });
}

void register_app(App& app, CommandGroup& group) {
  const auto& config = app.config();
  group.add_sync("version", [&config](const Call&) -> Answer { return config.version_text(); });
  group.add_sync("name", [&config](const Call&) -> Answer { return std::string(config.product_name); });
  group.add_sync("identifier", [&config](const Call&) -> Answer { return std::string(config.identifier); });
  group.add_sync("host_version", [](const Call&) -> Answer { return std::string(HOST_VERSION); });
  group.add_sync("supports_multiple_windows", [](const Call&) -> Answer { return true; });
}

}  // namespace

// Indexing the map creates a group that is not there yet and keeps one that is. In an existing
// group, a command of the same name is replaced and the rest stay.
void register_builtin_commands(App& app, std::map<std::string, CommandGroup, std::less<>>& groups) {
  register_app(app, groups["app"]);
  register_window(app, groups["window"]);
  register_webview(app, groups["webview"]);
}

}  // namespace vorla::host
