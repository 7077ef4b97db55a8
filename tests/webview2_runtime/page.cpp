// The page side of the control interface: what a test does as the page, or as the engine, on one
// view; each concern's own commands are in its file.
#include "support.h"

namespace webview2_runtime {

namespace {

// View numbers start at 1, and a command without one means view 1. With two views, 2 gives
// views()[1], while 0 and 3 give nullptr.
WebView* view_of(const Json& command) {
  const int number = command.value("view", 1);
  if (number < 1 || size_t(number) > views().size()) return nullptr;
  return views()[number - 1];
}

}  // namespace

// The view and frame are looked up before the op is, so even a command that uses neither fails if
// they don't exist. Failures come back as ok false with an error text.
Json page_command(const Json& command) {
  const std::string op = command.value("op", "");
  WebView* view = view_of(command);
  if (!view) return {{"ok", false}, {"error", "no such view"}};
  // Frame 0 is the main frame, used when the command names none.
  const uint64_t frame = command.value("frame", uint64_t(0));
  auto node = view->frames.find(frame);
  if (node == view->frames.end()) return {{"ok", false}, {"error", "no such frame"}};
  if (op == "release_messages") {
    // The list is emptied before anything is posted, and it isn't kept per view, so one release
    // covers them all. Moving each callback out leaves held's size unchanged for the count
    // returned.
    auto held = std::move(held_messages());
    held_messages().clear();
    for (auto& deliver : held) rt().post("a posted message reaching the page", std::move(deliver));
    return {{"ok", true}, {"released", held.size()}};
  }
  if (op == "scripts") {
    Json list = Json::array();
    for (const auto& script : view->scripts) list.push_back(script.second);
    return {{"ok", true}, {"scripts", list}};
  }
  if (op == "messages") {
    // Defaults to the frame's current document, so messages filed under an earlier one show only
    // when its number is given.
    const uint64_t document = command.value("document", node->second.document);
    Json list = Json::array();
    for (const auto& [from, message] : node->second.inbox) {
      if (from == document) list.push_back(message);
    }
    return {{"ok", true}, {"messages", list}, {"document", document}};
  }
  // The ops above still work on a closed view; everything below needs an open one.
  if (view->closed) return {{"ok", false}, {"error", "the view is closed"}};
  if (op == "post") {
    std::optional<std::string> json, string;
    if (command.contains("json")) {
      // A string is taken as JSON text already written out, so "{\"a\":1}" and {"a":1} post the
      // same message.
      json = command["json"].is_string() ? command["json"].get<std::string>() : command["json"].dump();
    } else {
      string = command.value("string", "");
    }
    view->post_from_page(frame, command.value("source", node->second.url), json, string);
    return {{"ok", true}};
  }
  if (op == "navigate") {
    view->navigate(frame, command.value("url", "about:blank"), command);
    return {{"ok", true}};
  }
  if (op == "create_frame") {
    const uint64_t parent = command.value("parent", uint64_t(0));
    if (!view->frames.count(parent)) return {{"ok", false}, {"error", "no such parent frame"}};
    return {{"ok", true}, {"frame", view->create_frame(parent, command.value("name", ""), command.value("url", ""))}};
  }
  if (op == "destroy_frame") {
    view->destroy_frame(frame);
    return {{"ok", true}};
  }
  using Command = Json (*)(WebView* view, uint64_t frame, const Json& command);
  static const std::map<std::string, Command> commands = {
      {"new_window", new_window_command},         {"permission", permission_command},
      {"context_menu", context_menu_command},     {"process_failed", process_failed_command},
      {"external", external_command},             {"download", download_command},
      {"resource", resource_command},
  };
  if (auto found = commands.find(op); found != commands.end()) return found->second(view, frame, command);
  return {{"ok", false}, {"error", "unknown command " + op}};
}

}  // namespace webview2_runtime
