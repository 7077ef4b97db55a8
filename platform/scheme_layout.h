// What registering a URL scheme writes, as data: the Windows registry layout and the Linux desktop
// entry and mimeapps.list lines. Portable, so that both are tested everywhere; the per-OS files only
// carry them out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::platform::scheme {

// ---- Windows ------------------------------------------------------------------------------------

// One REG_SZ value under HKEY_CURRENT_USER; an empty name is the key's default value.
struct RegistryValue {
  std::string key;
  std::string name;
  std::string data;
};

// "Software\Classes\" + scheme.
std::string registry_key(std::string_view scheme);
// The open command: the executable in double quotes, a blank, "%1" in double quotes.
std::string open_command(std::string_view executable);
// The values in the order they are written.
std::vector<RegistryValue> registry_layout(std::string_view scheme, std::string_view identifier,
                                           std::string_view executable);

// A canonical path as the system gives it ("\\?\C:\..." or "\\?\UNC\..."), without the "\\?\"
// prefix when what follows is an ordinary drive-letter path that means the same without it.
std::string without_extended_prefix(std::string_view path);

// ---- Linux (freedesktop) ------------------------------------------------------------------------

// Reading bounds. mimeapps.list holds a line per MIME type the user has a preference for: even a
// line of a few hundred bytes for each of the thousand-odd known types stays well under 1 MiB.
// The program's own entry is a few lines and a path of at most PATH_MAX bytes, escaped.
inline constexpr std::size_t MIMEAPPS_LIST_MAX_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t DESKTOP_ENTRY_MAX_BYTES = std::size_t{64} << 10;

// "x-scheme-handler/" + scheme.
std::string mime_type(std::string_view scheme);
// The desktop entry's file name: identifier + "-" + scheme + ".desktop".
std::string desktop_id(std::string_view identifier, std::string_view scheme);
// The Exec value: the executable quoted and escaped by the desktop entry rules, then " %u"; a
// path with "%" is started through env.
std::string exec_line(std::string_view executable);
// Why `executable` cannot be named in a desktop entry (its bytes shown escaped), or nothing.
std::optional<std::string> unusable_in_desktop_entry(std::string_view executable);
std::string desktop_entry(std::string_view product_name, std::string_view identifier, std::string_view scheme,
                          std::string_view executable);

// The raw value of `key` in group `group` of a desktop-entry-style file (mimeapps.list too).
std::optional<std::string> entry_value(std::string_view text, std::string_view group, std::string_view key);
// The desktop ids of the [Default Applications] line for `mime`, in order.
std::vector<std::string> default_handlers(std::string_view mimeapps, std::string_view mime);
// The file with `id` as the only default for `mime`; every other line is kept as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view id);
// The file with `id` taken out of the default for `mime` (the line goes when nothing is left).
std::string without_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view id);

}  // namespace vorla::platform::scheme
