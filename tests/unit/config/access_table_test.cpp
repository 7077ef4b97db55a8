/*
 * Checks the permission table built from PRODUCTION_BASE_URL against hand-written command lists,
 * then checks its answers to individual callers. The first test walks allowed_map entry by entry,
 * and the later expected counts follow from the entries it establishes. Most tests share one
 * table, built at the first call of table() and then only read, while the two tests about building
 * make their own. The rest cover the permission catalogue and the text dump, whose rule lines are
 * counted against the same entries.
 */
#include "config/access_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "config/build_settings.h"
#include "config/permissions.h"

namespace vorla::config {
namespace {

// The function-local static is built at the first call and returned by reference afterwards, so
// the tests see one and the same table whatever order they run in.
const AccessTable& table() {
  static const AccessTable t = [] {
    auto built = build_access_table(PRODUCTION_BASE_URL);
    if (!built) ADD_FAILURE() << built.error().message;
    return std::move(*built);
  }();
  return t;
}

// A local caller is marked by the flag alone, and its remote origin stays empty.
CallOrigin local() { return {true, {}}; }
// A URL that does not parse is reported here and becomes a default origin. Without the report, a
// mistyped URL in a case that expects 0 would pass unnoticed.
CallOrigin remote(const char* url) {
  auto parsed = url::Url::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return {false, parsed ? parsed->origin() : url::Origin{}};
}

// Lists as the product defines them, typed independently of the catalogue they are derived from.
const std::set<std::string> WEB_APP_ONLY = {"open_child_window", "open_external", "start_desktop_auth",
                                            "plugin:window|start_dragging"};
// Commands granted twice, once to local pages in main and once to the web app. The first test
// expects four entries for each: one from the first grant and three from the second.
const std::set<std::string> SHARED = {"plugin:window|internal_toggle_maximize",
                                      "plugin:event|emit",
                                      "plugin:event|emit_to",
                                      "plugin:event|listen",
                                      "plugin:event|unlisten",
                                      "plugin:opener|open_url",
                                      "plugin:notification|batch",
                                      "plugin:notification|cancel",
                                      "plugin:notification|check_permissions",
                                      "plugin:notification|create_channel",
                                      "plugin:notification|delete_channel",
                                      "plugin:notification|get_active",
                                      "plugin:notification|get_pending",
                                      "plugin:notification|is_permission_granted",
                                      "plugin:notification|list_channels",
                                      "plugin:notification|notify",
                                      "plugin:notification|permission_state",
                                      "plugin:notification|register_action_types",
                                      "plugin:notification|register_listener",
                                      "plugin:notification|remove_active",
                                      "plugin:notification|request_permission",
                                      "plugin:notification|show"};
// Group and command are kept apart here and joined by the first test, so "version" under "app"
// stands for plugin:app|version. Each of these commands has a single entry, for local pages in
// main.
const std::vector<std::pair<std::string, std::vector<std::string>>> MAIN_LOCAL_ONLY = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "host_version", "version"}},
    {"deep-link", {"get_current"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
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
      "text"}},
    {"opener", {"reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
    {"window",
     {"activity_name",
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
      "title"}},
};

TEST(AccessTable, HoldsExactlyTheGrantedCommands) {
  std::set<std::string> main_local_only;
  for (const auto& [group, commands] : MAIN_LOCAL_ONLY)
    for (const auto& c : commands) main_local_only.insert("plugin:" + group + "|" + c);
  // The set drops duplicates, so a command typed twice in the list would leave fewer than 92 and
  // stop the test here.
  ASSERT_EQ(main_local_only.size(), 92u);
  ASSERT_EQ(WEB_APP_ONLY.size() + SHARED.size(), 26u);

  std::set<std::string> expected = main_local_only;
  expected.insert(WEB_APP_ONLY.begin(), WEB_APP_ONLY.end());
  expected.insert(SHARED.begin(), SHARED.end());
  std::set<std::string> actual;
  for (const auto& [id, rules] : table().allowed_map()) actual.insert(id);
  // Comparing whole sets reports a grant that is missing as well as one that was added without
  // being listed.
  EXPECT_EQ(actual, expected);
  // 92 + 26 = 118 holds only if the three lists share no command, because the union would count a
  // shared one once.
  EXPECT_EQ(actual.size(), 118u);

  // Patterns are compared as ordered vectors, so a rule must hold child-* before main to pass.
  const std::vector<std::string> main_only_windows = {"main"};
  const std::vector<std::string> web_app_windows = {"child-*", "main"};
  auto windows_of = [](const AccessRule& r) {
    std::vector<std::string> out;
    for (const auto& g : r.windows) out.push_back(g.pattern());
    return out;
  };
  // r points at the first of three consecutive entries, so the caller has to assert the length of
  // the list first. A failed ASSERT leaves this lambda and not the whole test, and the loop then
  // goes on to the next command.
  auto check_web_app = [&](const std::string& id, const AccessRule* r) {
    // local, then the production origin, then the local development origin
    ASSERT_TRUE(r[0].is_local()) << id;
    // These two are ASSERTs because the lines below dereference remote, which a local entry has no
    // use for.
    ASSERT_FALSE(r[1].is_local()) << id;
    ASSERT_FALSE(r[2].is_local()) << id;
    // The expected pattern is put together from https and the host name, so a port in
    // PRODUCTION_BASE_URL would not show up in it.
    EXPECT_EQ(r[1].remote->text(), "https://" + std::string(url::Url::parse(PRODUCTION_BASE_URL)->hostname()));
    EXPECT_EQ(r[2].remote->text(), "http://localhost:3000");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(windows_of(r[i]), web_app_windows) << id;
      EXPECT_TRUE(r[i].webviews.empty());
      // plugin:opener|open_url is the one command whose web app entries carry a scope, number 1 in
      // all three. For the others the optional must be empty.
      EXPECT_EQ(r[i].scope, id == "plugin:opener|open_url" ? std::optional<std::uint64_t>(1) : std::nullopt) << id;
    }
  };
  auto check_main_local = [&](const std::string& id, const AccessRule& r) {
    EXPECT_TRUE(r.is_local()) << id;
    EXPECT_EQ(windows_of(r), main_only_windows) << id;
    EXPECT_TRUE(r.webviews.empty());
    // This holds for open_url too: its main-only entry has no scope, although its web app entries
    // do.
    EXPECT_FALSE(r.scope) << id;
  };

  int scoped = 0;
  for (const auto& [id, rules] : table().allowed_map()) {
    // has_value() adds 0 or 1, so this counts the entries with a scope over the whole table,
    // before the branches below look at positions.
    for (const auto& r : rules) scoped += r.scope.has_value();
    if (main_local_only.contains(id)) {
      ASSERT_EQ(rules.size(), 1u) << id;
      check_main_local(id, rules[0]);
    } else if (SHARED.contains(id)) {
      // Position matters: index 0 is the main-only local entry and indexes 1 to 3 belong to the
      // web app, so &rules[1] hands check_web_app exactly its three.
      ASSERT_EQ(rules.size(), 4u) << id;
      check_main_local(id, rules[0]);
      check_web_app(id, &rules[1]);
    } else {
      // WEB_APP_ONLY is what remains, since the set comparison above has already reported an
      // identifier from outside the lists.
      ASSERT_EQ(rules.size(), 3u) << id;
      check_web_app(id, &rules[0]);
    }
  }
  // The three are the web app entries of plugin:opener|open_url. A scope attached to another
  // command would raise the sum.
  EXPECT_EQ(scoped, 3);
}

TEST(AccessTable, ScopesDeniedMapAndOwnCommandFlag) {
  EXPECT_TRUE(table().denied_map().empty());
  EXPECT_TRUE(table().own_commands_checked());

  // Reduces scope entries to their url patterns. The size check makes sure that nothing is lost on
  // the way: an entry with a second key is reported instead of being shortened silently.
  auto url_entries = [](const std::vector<nlohmann::json>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      EXPECT_EQ(e.size(), 1u) << e.dump();
      out.push_back(e.at("url"));
    }
    return out;
  };
  ASSERT_EQ(table().scopes().size(), 1u);
  // The key 1 is the number that the open_url rules carry in their scope member, which ties those
  // rules to this list.
  const Scope& one = table().scopes().at(1);
  EXPECT_EQ(url_entries(one.allow),
            (std::vector<std::string>{"https://*", "http://localhost:3000", "http://localhost:3000/*"}));
  EXPECT_TRUE(one.deny.empty());

  ASSERT_EQ(table().general_scopes().size(), 1u);
  const Scope& opener = table().general_scopes().at("opener");
  EXPECT_EQ(url_entries(opener.allow), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

// One call to check() with its expected result. The window label is used for both label arguments
// of the call.
struct CheckCase {
  const char* identifier;
  const char* window;
  CallOrigin origin;
  std::size_t admitted;  // number of entries kept; 0 is a refusal
};

TEST(AccessTable, Check) {
  // The host is written out here, so the cases that expect 1 for it hold only while
  // PRODUCTION_BASE_URL names app.vorla.com.
  const CallOrigin production = remote("https://app.vorla.com/desktop");
  const CallOrigin development = remote("http://localhost:3000/desktop");
  // A web app command has entries for local pages, production and localhost:3000. For
  // open_external from production in child-3f2a, child-* fits the window in all three but the
  // origin fits one, giving 1. A command absent from the table, such as plugin:updater|check,
  // gives 0 even for a local page in main. A local page in main asking for plugin:opener|open_url
  // fits the main-only entry and the web app's local entry, giving 2; in child-1 the first drops
  // out, giving 1.
  const CheckCase cases[] = {
      // Production pages in a child window reach the shell's commands, not the updater.
      {"open_external", "child-3f2a", production, 1},
      {"plugin:updater|check", "child-3f2a", production, 0},
      {"plugin:updater|check", "main", local(), 0},
      // Window queries are for local pages in main only.
      {"plugin:window|title", "main", production, 0},
      {"plugin:window|title", "main", local(), 1},
      {"plugin:window|set_title", "main", local(), 0},
      {"plugin:deep-link|register", "main", local(), 0},
      // A third origin gets nothing, the shell's own commands included.
      {"open_external", "main", remote("https://staging.vorla.com/desktop"), 0},
      {"start_desktop_auth", "main", remote("https://staging.vorla.com/desktop"), 0},
      {"plugin:event|listen", "main", remote("https://evil.example/"), 0},
      // The production host on another port, or with query and fragment, is the production origin.
      {"open_child_window", "main", remote("https://app.vorla.com:8443/x"), 1},
      {"open_child_window", "main", remote("https://app.vorla.com/x?y=1#z"), 1},
      {"open_child_window", "main", remote("https://eu.app.vorla.com/"), 0},
      {"open_child_window", "main", remote("http://app.vorla.com/"), 0},
      {"open_child_window", "main", development, 1},
      {"open_child_window", "main", remote("http://localhost:3001/"), 0},
      {"open_child_window", "main", remote("http://127.0.0.1:3000/"), 0},
      // Window labels: whole-label, case-sensitive globs.
      {"open_external", "child-", production, 1},
      {"open_external", "Child-1", production, 0},
      {"open_external", "main2", production, 0},
      {"open_external", "", production, 0},
      // Identifiers are exact.
      {"plugin:opener", "main", local(), 0},
      {"plugin:opener|", "main", local(), 0},
      {"plugin:opener|open_url|x", "main", local(), 0},
      {"Open_external", "main", local(), 0},
      {"plugin:app|version", "main", local(), 1},
      {"plugin:app|version", "child-x", local(), 0},
      {"plugin:app|version", "main", production, 0},
      // Local pages in main hold both grants of a shared command.
      {"plugin:opener|open_url", "main", local(), 2},
      {"plugin:opener|open_url", "child-1", local(), 1},
      {"plugin:opener|open_url", "main", production, 1},
      // An opaque origin is remote and matches nothing.
      {"open_external", "main", CallOrigin{false, url::Origin{}}, 0},
  };
  for (const auto& c : cases) {
    const AdmittedRules admitted = table().check(c.identifier, c.window, c.window, c.origin);
    EXPECT_EQ(admitted.size(), c.admitted) << c.identifier << " in " << c.window << " from "
                                           << (c.origin.local ? std::string("local") : c.origin.remote.serialize());
    // The right count could still hide a wrong entry, so each returned rule must also be of the
    // caller's kind, local or remote.
    for (const AccessRule* rule : admitted) EXPECT_EQ(rule->is_local(), c.origin.local);
  }
}

TEST(AccessTable, OpenUrlCarriesScopeOneOnlyFromTheWebAppEntries) {
  // Results are compared in order. A local page in main gets the main-only entry without a scope
  // first and the web app entry with scope 1 second, the same order as in the table.
  const auto scopes_of = [](const AdmittedRules& admitted) {
    std::vector<std::optional<std::uint64_t>> out;
    for (const AccessRule* r : admitted) out.push_back(r->scope);
    return out;
  };
  using Scopes = std::vector<std::optional<std::uint64_t>>;
  EXPECT_EQ(scopes_of(table().check("plugin:opener|open_url", "main", "main", local())), (Scopes{std::nullopt, 1}));
  // From production in child-9 neither local entry applies, so one rule is left and it carries the
  // scope.
  EXPECT_EQ(scopes_of(table().check("plugin:opener|open_url", "child-9", "child-9", remote("https://app.vorla.com/"))),
            (Scopes{1}));
}

TEST(PermissionCatalogue, NamesAndDefaultSets) {
  const PermissionGroup* shell = find_group("shell");
  ASSERT_NE(shell, nullptr);
  std::vector<std::string> names;
  for (const auto& p : shell->permissions) names.push_back(p.name);
  // Sorting keeps the test independent of the order in which the catalogue lists its permissions.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"allow-open-child-window", "allow-open-external", "allow-start-desktop-auth",
                                      "deny-open-child-window", "deny-open-external", "deny-start-desktop-auth"}));
  EXPECT_FALSE(shell->default_set);

  for (const PermissionGroup& g : permission_catalogue()) {
    for (const Permission& p : g.permissions) {
      // Stops before commands[0] is read. The naming rule below also depends on there being one
      // command per permission.
      ASSERT_EQ(p.commands.size(), 1u) << g.name << ":" << p.name;
      std::string hyphenated = p.commands[0];
      std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
      // The name follows from the command: open_external becomes open-external, then
      // allow-open-external or deny-open-external according to p.deny.
      EXPECT_EQ(p.name, (p.deny ? "deny-" : "allow-") + hyphenated) << g.name;
    }
    // shell is left out because it was found above to have no default set.
    if (g.name != "shell") {
      EXPECT_TRUE(g.default_set) << g.name;
    }
  }
  const auto* opener = find_group("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(*opener->default_set, (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir"}));
}

TEST(AccessTable, BuildFailsOnAMalformedProductionUrl) {
  // Without a scheme the text is no absolute URL, so the build has to return an error instead of a
  // table that lacks its production origin.
  auto built = build_access_table("app.vorla.com");
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message.starts_with("access table: ")) << built.error().message;
}

TEST(AccessTable, ProductionOriginFollowsTheBuildSetting) {
  auto built = build_access_table("https://Staging.Vorla.example:8443/app");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->check("open_external", "main", "main", remote("https://staging.vorla.example/")).size(), 1u);
  // Refusing app.vorla.com here shows that the production origin comes from the argument and is
  // not fixed in the table.
  EXPECT_EQ(built->check("open_external", "main", "main", remote("https://app.vorla.com/")).size(), 0u);
}

TEST(PrintAccessTable, OneStableLinePerEntry) {
  std::ostringstream first, second;
  print_access_table(table(), first);
  print_access_table(table(), second);
  // Two dumps of one table must agree byte for byte.
  EXPECT_EQ(first.str(), second.str());

  const std::string text = first.str();
  // Tabs separate identifier, origin, window patterns and scope. Several patterns are joined by
  // commas, and a rule without a scope prints a dash.
  EXPECT_NE(text.find("plugin:opener|open_url\tremote https://app.vorla.com\tchild-*,main\tscope=1\n"),
            std::string::npos);
  EXPECT_NE(text.find("plugin:opener|open_url\tlocal\tmain\tscope=-\n"), std::string::npos);
  EXPECT_NE(text.find("scope 1\tallow\t{\"url\":\"https://*\"}\n"), std::string::npos);
  EXPECT_NE(text.find("general scope opener\tallow\t{\"url\":\"mailto:*\"}\n"), std::string::npos);

  std::size_t entries = 0;
  for (const auto& [id, rules] : table().allowed_map()) entries += rules.size();
  std::size_t rule_lines = 0;
  std::istringstream lines(text);
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    // Scope lines and the own-commands line are told apart by their prefixes, so that what is left
    // is one line per rule. A new kind of line in the dump needs its prefix added here.
    if (line.starts_with("scope ") || line.starts_with("general scope ") || line.starts_with("own commands")) continue;
    ++rule_lines;
    const std::string id = line.substr(0, line.find('\t'));
    // Equal neighbours are allowed because a command has one line per rule, four in a row for
    // open_url. previous starts empty, which sorts before every identifier.
    EXPECT_LE(previous, id) << "identifiers in byte order";
    previous = id;
  }
  EXPECT_EQ(rule_lines, entries);
  // 92 commands with one entry, 22 with four and 4 with three make 92 + 88 + 12 = 192.
  EXPECT_EQ(entries, 92u + 22u * 4 + 4u * 3);
}

}  // namespace
}  // namespace vorla::config
