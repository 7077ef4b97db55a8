/*
 * Decides whether a URL may be opened, in two steps. from_json compiles the allow and deny lists
 * into globs once and fails on the first entry it cannot read; accept_open_url then tests a URL
 * against the globs of all the scopes it is given, taken together.
 */
#include "integrations/opener/url_scope.h"

#include <algorithm>

namespace vorla::integrations::opener {

namespace {

Result<std::vector<glob::Glob>> compile(const nlohmann::json& entries) {
  std::vector<glob::Glob> globs;
  // A null list counts as empty, and an empty allow list accepts nothing.
  if (entries.is_null()) return globs;
  if (!entries.is_array()) return std::unexpected(std::string("URL scope entries must be a list"));
  for (const auto& entry : entries) {
    // find is called on objects only; for anything else end stands in, and the next test refuses
    // the entry before url is read.
    auto url = entry.is_object() ? entry.find("url") : entry.end();
    if (!entry.is_object() || url == entry.end() || !url->is_string())
      return std::unexpected("unsupported URL scope entry " + entry.dump());
    globs.emplace_back(url->get_ref<const std::string&>());
  }
  return globs;
}

bool any_matches(const std::vector<glob::Glob>& globs, std::string_view url) {
  return std::ranges::any_of(globs, [&](const glob::Glob& g) { return g.matches(url); });
}

}  // namespace

Result<UrlScope> UrlScope::from_json(const nlohmann::json& allow, const nlohmann::json& deny) {
  auto allowed = compile(allow);
  if (!allowed) return std::unexpected(allowed.error());
  auto denied = compile(deny);
  if (!denied) return std::unexpected(denied.error());
  return UrlScope{std::move(*allowed), std::move(*denied)};
}

Result<void> accept_open_url(std::span<const UrlScope* const> scopes, std::string_view url,
                             const std::optional<std::string>& with) {
  // Deny wins across scopes: a URL allowed by one scope is refused if another's deny glob matches
  // it.
  bool denied = std::ranges::any_of(scopes, [&](const UrlScope* s) { return any_matches(s->deny, url); });
  bool allowed = std::ranges::any_of(scopes, [&](const UrlScope* s) { return any_matches(s->allow, url); });
  if (!denied && !with && allowed) return {};
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) text += " with " + *with;
  return std::unexpected(std::move(text));
}

}  // namespace vorla::integrations::opener
