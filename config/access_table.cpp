/*
 * Builds the table that decides which page calls may run, answers lookups in it and prints it. The
 * builder expands each grant's permission references into commands and files one entry per command
 * and origin under the allowed or the denied map. Lookups read the denied map first, by identifier
 * alone, then test the allowed entries against the window label, the webview label and the
 * caller's origin. The limit on entries per identifier, enforced while building, is what lets a
 * lookup write its result into a fixed array.
 */
#include "config/access_table.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include "config/permissions.h"

namespace vorla::config {

// An entry matches when its origin fits and either label fits one of its patterns. One hit in
// either list is enough, so an entry with both lists empty matches nothing.
bool AccessRule::matches(std::string_view window_label, std::string_view webview_label,
                         const CallOrigin& origin) const {
  // After this line a non-local origin implies a non-null remote, so the dereference below depends
  // on this order.
  if (origin.local != is_local()) return false;
  if (!origin.local && !remote->matches(origin.remote)) return false;
  for (const glob::Glob& g : windows)
    if (g.matches(window_label)) return true;
  for (const glob::Glob& g : webviews)
    if (g.matches(webview_label)) return true;
  return false;
}

// The result holds pointers into the table's own vectors, so it must not outlive the table or a
// change to it. A denied identifier is refused for every window and origin: the windows and
// origins stored in its deny entries are not consulted.
AdmittedRules AccessTable::check(std::string_view identifier, std::string_view window_label,
                                 std::string_view webview_label, const CallOrigin& origin) const {
  AdmittedRules admitted;
  // Skipped when nothing is denied, as in the production table: one hash of the identifier fewer.
  if (!denied_.empty() && denied_.find(identifier) != denied_.end()) return admitted;
  const auto it = allowed_.find(identifier);
  if (it == allowed_.end()) return admitted;
  for (const AccessRule& rule : it->second) {
    // Most entries are for the other kind of page (local or remote): skipped before matches().
    if (origin.local != rule.is_local()) continue;
    // The index has no bounds check; it stays in range because build() rejects an identifier with
    // more than MAX_RULES_PER_COMMAND entries.
    if (rule.matches(window_label, webview_label, origin)) admitted.rules_[admitted.size_++] = &rule;
  }
  return admitted;
}

// Walks the whole allowed map until a match, unlike check(), which looks up a single identifier.
// Denied identifiers are skipped so that both agree: a window whose only matching entries are
// denied is not admitted.
bool AccessTable::admits(std::string_view window_label, std::string_view webview_label,
                         const CallOrigin& origin) const {
  for (const auto& [identifier, rules] : allowed_) {
    if (denied_.contains(identifier)) continue;
    for (const AccessRule& rule : rules) {
      if (rule.matches(window_label, webview_label, origin)) return true;
    }
  }
  return false;
}

// Does not look at the denied map, so a non-null result doesn't mean that check() would admit a
// call. The pointer refers into the table.
const std::vector<AccessRule>* AccessTable::allowed(std::string_view identifier) const {
  const auto it = allowed_.find(identifier);
  return it == allowed_.end() ? nullptr : &it->second;
}

// As the table's friend it fills the private maps; the table's own public methods are all const.
class AccessTableBuilder {
 public:
  static Result<AccessTable> build(std::string_view production_base_url);
};

namespace {

std::unexpected<Error> table_error(std::string message) { return std::unexpected(Error("access table: " + message)); }

// The pointers refer to the catalogue's objects, which must outlive this value.
struct Resolved {
  const PermissionGroup* group;
  std::vector<const Permission*> permissions;
  bool default_set;
};

// Splits at the first colon: "a:b:c" gives group "a" and permission "b:c". The words "default" and
// "allow-*" are compared literally, and other text must name one permission of the group.
Result<Resolved> resolve(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos)
    return table_error("malformed permission reference \"" + std::string(reference) + "\"");
  const std::string_view group_name = reference.substr(0, colon);
  const std::string_view permission = reference.substr(colon + 1);
  const PermissionGroup* group = find_group(group_name);
  if (!group) return table_error("unknown permission group in \"" + std::string(reference) + "\"");

  Resolved r{group, {}, false};
  if (permission == "default") {
    if (!group->default_set) return table_error("group \"" + group->name + "\" has no default set");
    r.default_set = true;
    for (const std::string& name : *group->default_set) r.permissions.push_back(group->find(name));
  } else if (permission == "allow-*") {
    for (const Permission& p : group->permissions)
      if (!p.deny) r.permissions.push_back(&p);
  } else {
    r.permissions.push_back(group->find(permission));
  }
  // One test covers both branches that look up by name, where an unknown name leaves a null in the
  // list. Callers can therefore dereference every pointer.
  if (std::find(r.permissions.begin(), r.permissions.end(), nullptr) != r.permissions.end())
    return table_error("unknown permission in \"" + std::string(reference) + "\"");
  return r;
}

}  // namespace

Result<AccessTable> AccessTableBuilder::build(std::string_view production_base_url) {
  auto base = url::Url::parse(production_base_url);
  if (!base) return table_error("production base URL: " + std::string(url::message(base.error())));

  // Shared ownership lets all entries of one origin point to a single compiled pattern.
  auto compile = [](const std::string& text) -> Result<std::shared_ptr<const url_pattern::UrlPattern>> {
    auto p = url_pattern::UrlPattern::compile(text);
    if (!p) return table_error(p.error().message);
    return std::make_shared<const url_pattern::UrlPattern>(std::move(*p));
  };
  // Only the scheme and hostname enter the pattern, so a path in the base URL has no effect.
  auto production = compile(std::string(base->scheme()) + "://" + std::string(base->hostname()));
  if (!production) return std::unexpected(production.error());
  auto local_development = compile(std::string(LOCAL_DEVELOPMENT_ORIGIN));
  if (!local_development) return std::unexpected(local_development.error());

  AccessTable table;
  std::uint64_t next_scope = 1;
  for (const Grant& grant : grants()) {
    std::vector<glob::Glob> windows;
    for (std::string_view w : grant.windows) windows.emplace_back(w);
    std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.pattern() < b.pattern(); });

    std::set<std::string, std::less<>> given;  // a command enters once per grant
    for (const PermissionRef& ref : grant.permissions) {
      auto resolved = resolve(ref.reference);
      if (!resolved) return std::unexpected(resolved.error());
      const PermissionGroup& group = *resolved->group;

      // Numbers start at 1 and are taken only by references with scope entries: three references
      // of which the first has none get no number, 1 and 2. All commands of one reference share
      // its number.
      std::optional<std::uint64_t> scope;
      if (!ref.scope_allow.empty()) {
        scope = next_scope++;
        table.scopes_[*scope].allow = ref.scope_allow;
      }
      // General scopes are keyed by group name and appended to, so several grants naming a group's
      // default set add to the same list.
      if (resolved->default_set && !group.default_scope.allow.empty()) {
        Scope& general = table.general_scopes_[group.name];
        general.allow.insert(general.allow.end(), group.default_scope.allow.begin(), group.default_scope.allow.end());
      }

      for (const Permission* permission : resolved->permissions) {
        RuleMap& map = permission->deny ? table.denied_ : table.allowed_;
        for (const std::string& command : permission->commands) {
          std::string identifier = group.identifier(command);
          // Allowed and denied commands share this set, so one grant cannot both allow and deny a
          // command. Different grants may name the same command, and their entries then
          // accumulate.
          if (!given.insert(identifier).second)
            return table_error("\"" + identifier + "\" is given twice by grant " + std::string(grant.name));
          auto& rules = map[identifier];
          // Any origin other than the two tested leaves remote null, which makes the entry a local
          // one.
          for (GrantOrigin origin : grant.origins) {
            AccessRule rule;
            if (origin == GrantOrigin::production) rule.remote = *production;
            if (origin == GrantOrigin::local_development) rule.remote = *local_development;
            rule.windows = windows;
            rule.scope = scope;
            rules.push_back(std::move(rule));
          }
          // Counts across grants: two grants with two origins each give a command 4 entries, which
          // still passes, and a fifth fails the build.
          if (rules.size() > MAX_RULES_PER_COMMAND)
            return table_error("more than " + std::to_string(MAX_RULES_PER_COMMAND) + " entries for \"" + identifier +
                               "\"");
        }
      }
    }
  }
  table.own_commands_checked_ = true;
  return table;
}

Result<AccessTable> build_access_table(std::string_view production_base_url) {
  return AccessTableBuilder::build(production_base_url);
}

namespace {

void print_rules(const RuleMap& map, std::string_view kind, std::ostream& out) {
  std::vector<std::string_view> identifiers;
  for (const auto& [id, rules] : map) identifiers.push_back(id);
  // The map's iteration order is unspecified; sorting the keys makes the output repeatable.
  // Entries under one identifier keep the order in which they were built.
  std::sort(identifiers.begin(), identifiers.end());
  for (std::string_view id : identifiers) {
    for (const AccessRule& rule : map.find(id)->second) {
      out << kind << id << '\t' << (rule.is_local() ? std::string("local") : "remote " + rule.remote->text()) << '\t';
      // Empty for the first pattern and a comma afterwards, carried over from windows to webviews:
      // "aux,main,webview:side".
      std::string_view sep;
      for (const auto& w : rule.windows) out << std::exchange(sep, ",") << w.pattern();
      for (const auto& w : rule.webviews) out << std::exchange(sep, ",") << "webview:" << w.pattern();
      out << '\t' << "scope=";
      if (rule.scope)
        out << *rule.scope;
      else
        out << '-';
      out << '\n';
    }
  }
}

void print_scope(std::string_view name, const Scope& scope, std::ostream& out) {
  for (const auto& e : scope.allow) out << name << "\tallow\t" << e.dump() << '\n';
  for (const auto& e : scope.deny) out << name << "\tdeny\t" << e.dump() << '\n';
}

}  // namespace

void print_access_table(const AccessTable& table, std::ostream& out) {
  print_rules(table.allowed_map(), "", out);
  print_rules(table.denied_map(), "deny ", out);
  // Scope numbers are integer keys of an ordered map, so 10 prints after 9.
  for (const auto& [number, scope] : table.scopes()) print_scope("scope " + std::to_string(number), scope, out);
  for (const auto& [name, scope] : table.general_scopes()) print_scope("general scope " + name, scope, out);
  out << "own commands checked\t" << (table.own_commands_checked() ? "yes" : "no") << '\n';
}

}  // namespace vorla::config
