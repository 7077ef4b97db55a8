/*
 * Finds a link in command-line arguments, remembers it and passes it to listeners and to the app
 * as an event; page commands read it and manage scheme registrations. initialise() has to come
 * first, as it fills the schemes and the owner the other methods use. The current link has a
 * mutex, while the schemes and listeners are used without one.
 */
#include "integrations/deep_link/deep_link.h"

#include "deep_link_js.h"

namespace vorla::integrations {

namespace deep_link {

// Null settings give an empty optional, settings without "desktop" give an empty list, and a
// malformed entry gives an error. initialise() treats the first two alike.
Result<std::optional<std::vector<std::string>>> configured_schemes(const host::Json* settings) {
  if (!settings) return std::optional<std::vector<std::string>>{};
  auto desktop = settings->find("desktop");
  if (desktop == settings->end()) return std::optional<std::vector<std::string>>{std::vector<std::string>{}};
  std::vector<host::Json> protocols;
  if (desktop->is_array())
    protocols.assign(desktop->begin(), desktop->end());
  else
    protocols.push_back(*desktop);
  std::vector<std::string> schemes;
  for (const auto& protocol : protocols) {
    if (!protocol.is_object() || !protocol.contains("schemes") || !protocol["schemes"].is_array())
      return fail("desktop: every protocol needs an array of \"schemes\"");
    for (const auto& scheme : protocol["schemes"]) {
      if (!scheme.is_string()) return fail("desktop: a scheme must be a string");
      // Order and duplicates are kept: protocols with a, b and then b give a, b, b.
      schemes.push_back(scheme.get<std::string>());
    }
  }
  return std::optional<std::vector<std::string>>{std::move(schemes)};
}

}  // namespace deep_link

DeepLink::DeepLink(std::vector<std::string> launch_arguments) : launch_arguments_(std::move(launch_arguments)) {}

Result<> DeepLink::initialise(host::App& app, const host::Json* settings) {
  auto schemes = deep_link::configured_schemes(settings);
  if (!schemes) return std::unexpected(schemes.error());
  // Schemes are stored before the launch arguments are scanned, since the scan matches against
  // them.
  schemes_ = schemes->value_or(std::vector<std::string>{});
  owner_ = {app.config().product_name, app.config().identifier};
  // No window or listener exists yet: the launch's link is read back by the start-up hook.
  scan_arguments(app, launch_arguments_);
  return {};
}

void DeepLink::scan_arguments(host::App& app, std::span<const std::string> arguments) {
  auto link = deep_link::scan(arguments, schemes_);
  // Arguments without a link leave the previous one in place.
  if (!link) return;
  std::vector<std::string> urls = {*link};
  {
    // Released before announce(), so a listener may call current() without a deadlock.
    std::lock_guard lock(current_mutex_);
    current_ = urls;
  }
  announce(app, urls);
}

void DeepLink::announce(host::App& app, const std::vector<std::string>& urls) {
  host::Json payload = urls;
  // Copy first: a listener may subscribe another.
  auto listeners = listeners_;
  for (const auto& listener : listeners) listener(payload);
  app.emit(std::string(DEEP_LINK_EVENT), payload);
}

// Stops at the first failure; schemes registered before it stay registered.
Result<> DeepLink::register_all() const {
  for (const auto& scheme : schemes_) {
    if (auto registered = platform::register_scheme(owner_, scheme); !registered) return registered;
  }
  return {};
}

std::optional<std::vector<std::string>> DeepLink::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

void DeepLink::subscribe(Listener listener) { listeners_.push_back(std::move(listener)); }

// The handlers keep `this`, so the object must outlive the command group's use of them.
void DeepLink::register_commands(host::CommandGroup& commands) {
  commands.add_sync("get_current", [this](const host::Call&) -> Result<host::Json> {
    auto urls = current();
    // Null tells the page that no link has arrived yet.
    if (!urls) return nullptr;
    return host::Json(*urls);
  });
  // Does not add to schemes_, so scan_arguments goes on looking for the configured schemes alone.
  commands.add_sync("register", [this](const host::Call& call) -> Result<host::Json> {
    auto protocol = call.arg<std::string>("protocol");
    if (!protocol) return std::unexpected(protocol.error());
    if (auto done = platform::register_scheme(owner_, *protocol); !done) return std::unexpected(done.error());
    return nullptr;
  });
  commands.add_sync("unregister", [this](const host::Call& call) -> Result<host::Json> {
    auto protocol = call.arg<std::string>("protocol");
    if (!protocol) return std::unexpected(protocol.error());
    if (auto done = platform::unregister_scheme(owner_, *protocol); !done) return std::unexpected(done.error());
    return nullptr;
  });
  commands.add_sync("is_registered", [this](const host::Call& call) -> Result<host::Json> {
    auto protocol = call.arg<std::string>("protocol");
    if (!protocol) return std::unexpected(protocol.error());
    auto registered = platform::is_scheme_registered(owner_, *protocol);
    if (!registered) return std::unexpected(registered.error());
    return *registered;
  });
}

std::string DeepLink::page_script() const { return std::string(DEEP_LINK_JS); }

}  // namespace vorla::integrations
