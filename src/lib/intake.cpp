/*
 * Feeds handle_auth_deep_link from two sources: payloads that the integration publishes, and the
 * links it already holds when asked. Both are parsed into URLs first, but a malformed payload is
 * dropped silently while a bad stored link is reported as an error. A relaunch does not call the
 * handler itself; it has the integration scan the new arguments.
 */
#include "src/lib/intake.h"

#include "src/lib/shell_windows.h"
#include "src/lib/sign_in.h"

namespace vorla::shell {

std::optional<std::vector<url::Url>> deep_link_payload(const host::Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<url::Url> links;
  for (const auto& element : payload) {
    // One bad element rejects the whole payload, links already parsed included; an empty array is
    // valid and gives an empty list.
    if (!element.is_string()) return std::nullopt;
    auto parsed = url::Url::parse(element.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    links.push_back(std::move(*parsed));
  }
  return links;
}

void subscribe_to_deep_links(host::App& app, integrations::DeepLink& deep_link) {
  deep_link.subscribe([&app](const host::Json& payload) {
    auto links = deep_link_payload(payload);
    if (!links) return;
    for (const auto& link : *links) handle_auth_deep_link(app, link);
  });
}

Result<> pick_up_launch_links(host::App& app, const integrations::DeepLink& deep_link) {
  auto current = deep_link.current();
  if (!current) return {};
  for (const auto& text : *current) {
    // The integration stores only what it parsed; a failure here would be its fault, not input's.
    auto link = url::Url::parse(text);
    // Links ahead of the failing one have already been handled by now.
    if (!link) return std::unexpected(Error{"deep link `" + text + "`: " + std::string(url::message(link.error()))});
    handle_auth_deep_link(app, *link);
  }
  return {};
}

RelaunchCallback relaunch_callback(integrations::DeepLink& deep_link) {
  // Holds `deep_link` by reference, so the integration must outlive the callback.
  return [&deep_link](host::App& app, std::vector<std::string> arguments, std::string working_directory) {
    (void)working_directory;
    deep_link.scan_arguments(app, arguments);
    focus_main_window(app);
  };
}

}  // namespace vorla::shell
