// Which URLs "plugin:opener|open_url" may open: allow and deny entries of the form
// {"url": "<glob>"}, matched against the whole URL text.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/glob.h"

namespace vorla::integrations::opener {

struct UrlScope {
  std::vector<glob::Glob> allow;
  std::vector<glob::Glob> deny;

  // From the JSON lists of a scope table; an entry that is not {"url": <string>} is an error,
  // since a configuration we cannot read must not silently narrow or widen what is opened.
  static Result<UrlScope> from_json(const nlohmann::json& allow, const nlohmann::json& deny);
};

// Accepts `url` when no deny entry of any scope matches, no program is named (no entry permits
// one) and an allow entry of some scope matches. The error is the page's rejection text.
Result<void> accept_open_url(std::span<const UrlScope* const> scopes, std::string_view url,
                             const std::optional<std::string>& with);

}  // namespace vorla::integrations::opener
