/*
 * Builds two constant tables, the permission groups and the grants, each on its first request and
 * kept until the program ends. Compact rows of command names are expanded into one allow and one
 * deny permission per command, plus an optional default set of allow names. The grants refer to
 * groups and permissions by text alone, so a reference has to be spelled exactly as the expansion
 * spells it. Lookups by name scan the finished tables and return pointers into them.
 */
#include "config/permissions.h"

#include <algorithm>

namespace vorla::config {

namespace {

using Names = std::vector<std::string>;

// One catalogue row before expansion. The two views point at string literals, so a row owns only
// its lists. An absent default_commands means the group has no default set, which differs from an
// empty one.
struct GroupSource {
  std::string_view name;
  std::string_view prefix;
  Names commands;
  std::optional<Names> default_commands;
  std::vector<nlohmann::json> default_scope_allow = {};
};

// Joins verb and command with a hyphen, then turns the command's underscores into hyphens: "allow"
// and "open_url" give "allow-open-url". The replacement starts after the verb, which stays as
// given.
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string name = std::string(verb) + "-" + std::string(command);
  std::replace(name.begin() + static_cast<std::ptrdiff_t>(verb.size()), name.end(), '_', '-');
  return name;
}

// The inner pair starts with a string, so the JSON library makes an object with the member "url",
// not an array. The text is copied into it.
nlohmann::json url_entry(std::string_view url) { return {{"url", url}}; }

// Every group names its permissions "allow-"/"deny-" + command, one command each.
PermissionGroup make_group(const GroupSource& src) {
  PermissionGroup g;
  g.name = src.name;
  g.identifier_prefix = src.prefix;
  g.commands = src.commands;
  // All allow permissions come before all deny ones, both in command order: the four event
  // commands give allow at 0 to 3 and deny at 4 to 7.
  for (const std::string& cmd : src.commands) g.permissions.push_back({permission_name("allow", cmd), {cmd}, false});
  for (const std::string& cmd : src.commands) g.permissions.push_back({permission_name("deny", cmd), {cmd}, true});
  if (src.default_commands) {
    // The set has to exist before names are appended, and an empty source list still yields a
    // present, empty set.
    g.default_set.emplace();
    // Uses the same naming function as the permissions above, so a default name matches an allow
    // permission as long as its command is also in the group's command list.
    for (const std::string& cmd : *src.default_commands) g.default_set->push_back(permission_name("allow", cmd));
  }
  g.default_scope.allow = src.default_scope_allow;
  return g;
}

// Commands of the host's window group that only read state.
const Names WINDOW_QUERIES = {
    "activity_name",
    "available_monitors",
    "current_monitor",
    "cursor_position",
    "get_all_windows",
    "inner_position",
    "inner_size",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "scale_factor",
    "scene_identifier",
    "theme",
    "title",
};

// Takes the first list by value and extends that copy, so shared lists such as WINDOW_QUERIES stay
// unchanged. Duplicates are kept.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<PermissionGroup> build_catalogue() {
  const Names app = {"bundle_type",       "identifier",      "name",
                     "register_listener", "remove_listener", "supports_multiple_windows",
                     "host_version",      "version"};
  const Names event = {"emit", "emit_to", "listen", "unlisten"};
  const Names image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const Names menu = {"append",
                      "create_default",
                      "get",
                      "insert",
                      "is_checked",
                      "is_enabled",
                      "items",
                      "new",
                      "popup",
                      "prepend",
                      "remove",
                      "remove_at",
                      "set_accelerator",
                      "set_as_app_menu",
                      "set_as_help_menu_for_nsapp",
                      "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp",
                      "set_checked",
                      "set_enabled",
                      "set_icon",
                      "set_text",
                      "text"};
  const Names path = {"basename", "dirname",   "extname", "is_absolute",
                      "join",     "normalize", "resolve", "resolve_directory"};
  const Names resources = {"close"};
  const Names tray = {"get_by_id",
                      "new",
                      "remove_by_id",
                      "set_icon",
                      "set_icon_as_template",
                      "set_icon_with_as_template",
                      "set_menu",
                      "set_show_menu_on_left_click",
                      "set_temp_dir_path",
                      "set_title",
                      "set_tooltip",
                      "set_visible"};
  // This list also serves as the group's default set, so whatever stands here,
  // internal_toggle_devtools included, belongs to "webview:default".
  const Names webview_queries = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  // Commands that change or create web views: in the catalogue, granted to no page.
  const Names webview_changes = {"create_webview",    "create_webview_window", "webview_close",
                                 "set_webview_focus", "set_webview_position",  "set_webview_size",
                                 "set_webview_zoom"};
  // Commands that change or create windows: in the catalogue, and apart from the two window
  // commands of the web application's grant, granted to no page.
  const Names window_changes = {"internal_toggle_maximize",
                                "start_dragging",
                                "create",
                                "close",
                                "destroy",
                                "hide",
                                "show",
                                "maximize",
                                "minimize",
                                "unmaximize",
                                "set_focus",
                                "set_position",
                                "set_size",
                                "set_min_size",
                                "set_max_size",
                                "set_title",
                                "set_fullscreen",
                                "set_always_on_top",
                                "set_decorations",
                                "set_resizable",
                                "set_icon",
                                "start_resize_dragging"};
  const Names notification = {"batch",
                              "cancel",
                              "check_permissions",
                              "create_channel",
                              "delete_channel",
                              "get_active",
                              "get_pending",
                              "is_permission_granted",
                              "list_channels",
                              "notify",
                              "permission_state",
                              "register_action_types",
                              "register_listener",
                              "remove_active",
                              "request_permission",
                              "show"};
  const Names window_state = {"filename", "restore_state", "save_window_state"};
  const Names updater = {"check", "download", "install", "download_and_install"};

  // Columns are name, identifier prefix, all commands, default commands and, for opener, the
  // default URL entries. Passing one list twice puts every command in the default set, so a
  // command added to it widens that set too. The window row differs: 27 queries and 22 changes
  // make 49 commands and 98 permissions, but the default set has 28 names, the queries plus
  // internal_toggle_maximize.
  const std::vector<GroupSource> sources = {
      // The shell's own commands: bare identifiers, six permissions, no default set.
      {"shell", "", {"open_child_window", "open_external", "start_desktop_auth"}, std::nullopt},
      // The host's command groups; each default set holds what local pages may use.
      {"app", "plugin:app|", app, app},
      {"event", "plugin:event|", event, event},
      {"image", "plugin:image|", image, image},
      {"menu", "plugin:menu|", menu, menu},
      {"path", "plugin:path|", path, path},
      {"resources", "plugin:resources|", resources, resources},
      {"tray", "plugin:tray|", tray, tray},
      {"webview", "plugin:webview|", concat(webview_queries, webview_changes), webview_queries},
      {"window", "plugin:window|", concat(WINDOW_QUERIES, window_changes),
       concat(WINDOW_QUERIES, {"internal_toggle_maximize"})},
      // The integrations.
      {"deep-link",
       "plugin:deep-link|",
       {"get_current", "register", "unregister", "is_registered"},
       Names{"get_current"}},
      {"notification", "plugin:notification|", notification, notification},
      {"opener",
       "plugin:opener|",
       {"open_url", "reveal_item_in_dir", "open_path"},
       Names{"open_url", "reveal_item_in_dir"},
       {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"), url_entry("https://*")}},
      {"updater", "plugin:updater|", updater, updater},
      {"window-state", "plugin:window-state|", window_state, window_state},
  };

  std::vector<PermissionGroup> groups;
  // Row order becomes catalogue order. The groups copy their strings, so nothing refers to the
  // local lists after the return.
  for (const auto& src : sources) groups.push_back(make_group(src));
  return groups;
}

std::vector<Grant> build_grants() {
  using enum GrantOrigin;
  const std::string local_dev(LOCAL_DEVELOPMENT_ORIGIN);
  // A local page in main falls under both grants. An "allow-*" reference takes in commands later
  // added to its group, while a reference to one permission does not. The web-app opener reference
  // brings its own URL entries, https and the local development server, and leaves out the mailto,
  // tel and general http entries of the opener default scope.
  return {
      {"main-local",
       {"main"},
       {local},
       {
           {"app:default"},
           {"event:default"},
           {"image:default"},
           {"menu:default"},
           {"path:default"},
           {"resources:default"},
           {"tray:default"},
           {"webview:default"},
           {"window:default"},
           {"deep-link:allow-get-current"},
           {"notification:allow-*"},
           {"opener:default"},
           {"window-state:allow-*"},
       }},
      {"web-app",
       {"main", "child-*"},
       {local, production, local_development},
       {
           {"shell:allow-open-child-window"},
           {"shell:allow-open-external"},
           {"shell:allow-start-desktop-auth"},
           {"event:allow-*"},
           {"notification:allow-*"},
           {"opener:allow-open-url", {url_entry("https://*"), url_entry(local_dev), url_entry(local_dev + "/*")}},
           {"window:allow-start-dragging"},
           {"window:allow-internal-toggle-maximize"},
       }},
  };
}

}  // namespace

// Compares whole names, so a pattern such as "allow-*" finds nothing and gives null. The pointer
// refers into this group's vector and lasts only while that is neither changed nor destroyed.
const Permission* PermissionGroup::find(std::string_view permission) const {
  for (const Permission& p : permissions)
    if (p.name == permission) return &p;
  return nullptr;
}

const std::vector<PermissionGroup>& permission_catalogue() {
  // Built once, even when threads race for the first call. The build reads WINDOW_QUERIES, so the
  // first call has to come after this file's namespace-scope constants are initialised, not from
  // another file's static initialiser.
  static const std::vector<PermissionGroup> catalogue = build_catalogue();
  return catalogue;
}

// Exact match on the group name, without the prefix; null if there is none. Results stay valid
// until the program ends, since the catalogue never changes.
const PermissionGroup* find_group(std::string_view name) {
  for (const PermissionGroup& g : permission_catalogue())
    if (g.name == name) return &g;
  return nullptr;
}

const std::vector<Grant>& grants() {
  // Built independently of the catalogue, so the references are not checked here.
  static const std::vector<Grant> all = build_grants();
  return all;
}

}  // namespace vorla::config
