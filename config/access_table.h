#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/glob.h"
#include "base/url.h"
#include "base/url_pattern.h"

namespace vorla::config {

// Where a page call comes from: the host's own embedded pages, or a remote page's origin as the
// web engine reports it for the calling document.
struct CallOrigin {
  bool local = false;
  url::Origin remote;
};

struct AccessRule {
  // Null for an entry that holds for local pages only.
  std::shared_ptr<const url_pattern::UrlPattern> remote;
  std::vector<glob::Glob> windows;  // sorted by pattern text
  std::vector<glob::Glob> webviews;
  std::optional<std::uint64_t> scope;

  bool is_local() const { return remote == nullptr; }
  bool matches(std::string_view window_label, std::string_view webview_label, const CallOrigin& origin) const;
};

inline constexpr std::size_t MAX_RULES_PER_COMMAND = 4;

// The entries that admitted a call, without touching the heap; empty means refused.
class AdmittedRules {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const AccessRule* const* begin() const { return rules_.data(); }
  const AccessRule* const* end() const { return rules_.data() + size_; }
  const AccessRule& operator[](std::size_t i) const { return *rules_[i]; }

 private:
  friend class AccessTable;
  std::array<const AccessRule*, MAX_RULES_PER_COMMAND> rules_{};
  std::uint8_t size_ = 0;
};

// Allow and deny entries of a URL scope, as JSON values such as {"url": "https://*"}.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using RuleMap = std::unordered_map<std::string, std::vector<AccessRule>, StringHash, std::equal_to<>>;

class AccessTable {
 public:
  // Refusal is an empty result; the host words the refusal text.
  AdmittedRules check(std::string_view identifier, std::string_view window_label, std::string_view webview_label,
                      const CallOrigin& origin) const;

  // Whether any entry admits pages of `origin` in this window: the web application's own pages.
  bool admits(std::string_view window_label, std::string_view webview_label, const CallOrigin& origin) const;

  // Entries of one identifier, or null when it has none.
  const std::vector<AccessRule>* allowed(std::string_view identifier) const;
  const RuleMap& allowed_map() const { return allowed_; }
  const RuleMap& denied_map() const { return denied_; }
  const std::map<std::uint64_t, Scope>& scopes() const { return scopes_; }
  const std::map<std::string, Scope, std::less<>>& general_scopes() const { return general_scopes_; }
  // The shell's own commands pass the same check as every other command.
  bool own_commands_checked() const { return own_commands_checked_; }

 private:
  friend class AccessTableBuilder;

  RuleMap allowed_;
  RuleMap denied_;
  std::map<std::uint64_t, Scope> scopes_;
  std::map<std::string, Scope, std::less<>> general_scopes_;
  bool own_commands_checked_ = true;
};

// Derives the table from the permission catalogue and the two grants; the production origin is
// the scheme and host of production_base_url.
Result<AccessTable> build_access_table(std::string_view production_base_url);

// One line per entry, identifiers in byte order, then the scopes: stable and diffable.
void print_access_table(const AccessTable& table, std::ostream& out);

}  // namespace vorla::config
