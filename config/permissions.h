#pragma once

// The permission catalogue of every command group and integration, and the two grants that the
// access table is derived from. Reading this file tells what a page may call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/access_table.h"

namespace vorla::config {

struct Permission {
  std::string name;                   // "allow-open-url" / "deny-open-url"
  std::vector<std::string> commands;  // command names within the group
  bool deny = false;
};

struct PermissionGroup {
  std::string name;               // "window", "opener", "shell", ...
  std::string identifier_prefix;  // "plugin:window|"; empty for the shell's own commands
  std::vector<std::string> commands;
  std::vector<Permission> permissions;
  std::optional<std::vector<std::string>> default_set;  // permission names
  Scope default_scope;                                  // URL entries that come with the default set

  const Permission* find(std::string_view permission) const;
  std::string identifier(std::string_view command) const { return identifier_prefix + std::string(command); }
};

const std::vector<PermissionGroup>& permission_catalogue();
const PermissionGroup* find_group(std::string_view name);

enum class GrantOrigin { local, production, local_development };

// "group:permission", "group:default" (the group's default set) or "group:allow-*" (every allow
// permission of the group). Allow entries given here become a numbered scope of their own.
struct PermissionRef {
  std::string_view reference;
  std::vector<nlohmann::json> scope_allow = {};
};

struct Grant {
  std::string_view name;
  std::vector<std::string_view> windows;
  std::vector<GrantOrigin> origins;  // one table entry per origin, in this order
  std::vector<PermissionRef> permissions;
};

// The two grants, main-local first, then web-app: where both give a command, main-local's entry
// comes first in the table.
const std::vector<Grant>& grants();

// The local development server of the web application.
inline constexpr std::string_view LOCAL_DEVELOPMENT_ORIGIN = "http://localhost:3000";

}  // namespace vorla::config
