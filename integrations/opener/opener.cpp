/*
 * Opens URLs outside the shell once the configured scopes agree. initialise compiles the access
 * table's scopes into one shared, unchanging object; a followed link and the page's open_url
 * command both put their URL through accept_open_url with it before open_url is called on a
 * background task. initialise has to run before register_commands, which copies the scopes_
 * pointer into its handler and would otherwise capture null.
 */
#include "integrations/opener/opener.h"

#include "link_click_script.h"
#include "opener_script.h"
#include "platform/shell_open.h"

namespace vorla::integrations {

Result<void> open_url(std::string_view url, std::optional<std::string_view> program) {
  return platform::open_with_default_handler(url, program);
}

namespace opener {

namespace {

Result<UrlScope> compile(const config::Scope& scope) {
  return UrlScope::from_json(nlohmann::json(scope.allow), nlohmann::json(scope.deny));
}

}  // namespace

Result<Scopes> Scopes::from_table(const config::AccessTable& table) {
  Scopes scopes;
  const auto& general = table.general_scopes();
  // Without an opener entry the general scope stays empty, and as it then allows nothing, only
  // numbered scopes can let a URL through.
  if (auto own = general.find("opener"); own != general.end()) {
    auto compiled = compile(own->second);
    if (!compiled) return std::unexpected(compiled.error());
    scopes.general = std::move(*compiled);
  }
  for (const auto& [number, scope] : table.scopes()) {
    // One unreadable entry in any numbered scope fails the whole table, and with it initialise.
    auto compiled = compile(scope);
    if (!compiled) return std::unexpected(compiled.error());
    scopes.numbered.emplace(number, std::move(*compiled));
  }
  return scopes;
}

// The pointers lead into this object, so the caller must keep it alive while using them. A rule
// without a scope, or with a number the table does not hold, adds nothing.
std::vector<const UrlScope*> Scopes::for_call(const config::AdmittedRules& admitted) const {
  std::vector<const UrlScope*> in_force = {&general};
  for (const config::AccessRule* rule : admitted) {
    if (!rule->scope) continue;
    if (auto it = numbered.find(*rule->scope); it != numbered.end()) in_force.push_back(&it->second);
  }
  return in_force;
}

}  // namespace opener

Result<> Opener::initialise(host::App& app, const host::Json* settings) {
  (void)settings;
  auto scopes = opener::Scopes::from_table(app.config().access_table());
  if (!scopes) return std::unexpected(Error{scopes.error()});
  scopes_ = std::make_shared<const opener::Scopes>(std::move(*scopes));
  // A link of another scheme (mailto:, the program's own) that a page followed: the general scope
  // decides, as for a page's call that no entry of the access table widens. Refused quietly.
  app.set_external_link_handler([&app, scopes = scopes_](const host::ExternalLink& link) {
    const opener::UrlScope* general[] = {&scopes->general};
    if (!opener::accept_open_url(general, link.url, std::nullopt)) return;
    app.tasks().spawn([url = link.url] { (void)open_url(url); });
  });
  return {};
}

void Opener::register_commands(host::CommandGroup& commands) {
  // Both run as background tasks: starting a handler or asking the file manager may take a
  // while, and the UI thread must not wait for it.
  commands.add("open_url", [scopes = scopes_](host::Call call) {
    auto url = call.arg<std::string>("url");
    if (!url) return call.reject(url.error());
    auto with = call.optional_arg<std::string>("with");
    if (!with) return call.reject(with.error());
    // The task holds its own copy of the scopes pointer, since the list from for_call points into
    // that object.
    call.app().tasks().spawn([call, scopes, url = std::move(*url), with = std::move(*with)]() mutable {
      auto in_force = scopes->for_call(call.admitted());
      if (auto accepted = opener::accept_open_url(in_force, url, with); !accepted) return call.reject(accepted.error());
      // An accepted call never named a program, so open_url needs only the URL.
      if (auto opened = open_url(url); !opened) return call.reject(opened.error());
      call.resolve();
    });
  });
  commands.add("reveal_item_in_dir", [](host::Call call) {
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return call.reject(paths.error());
    call.app().tasks().spawn([call, paths = std::move(*paths)]() mutable {
      if (auto shown = platform::reveal_items_in_dir(paths); !shown) return call.reject(shown.error());
      call.resolve();
    });
  });
}

std::string Opener::page_script() const {
  // The newline keeps the end of the first script from running into the start of the second.
  return std::string(opener::LINK_CLICK_SCRIPT) + "\n" + std::string(opener::OPENER_SCRIPT);
}

}  // namespace vorla::integrations
