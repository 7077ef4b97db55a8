#include "platform/scheme_layout.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorla::platform::scheme {

namespace {

constexpr std::string_view EXTENDED_PREFIX = R"(\\?\)";
constexpr std::size_t MAX_PATH_UNITS = 260;  // with the terminating NUL
constexpr std::string_view DEFAULTS_GROUP = "Default Applications";

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // outside the BMP: a surrogate pair
  }
  return units;
}

bool is_device_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return std::toupper(c); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(stem[3]));
}

// Whether `path` ("C:\...") names the same file when handed to the system without the prefix,
// which would otherwise normalise it: no "." or ".." to fold, no trailing dots or blanks to strip,
// no device names, no characters that only the prefix lets through, and short enough.
bool plain_drive_path_is_safe(std::string_view path) {
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\')
    return false;
  if (utf16_units(path) >= MAX_PATH_UNITS) return false;
  std::string_view rest = path.substr(3);
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rest.find('\\', start);
    std::string_view component =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == '.' || component.back() == ' ') return false;
    for (unsigned char c : component) {
      if (c < 0x20 || std::string_view(R"(<>:"/|?*)").find(static_cast<char>(c)) != std::string_view::npos)
        return false;
    }
    if (is_device_name(component)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Desktop entry string values escape these; the Exec key adds its own quoting on top.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Line {
  std::string_view text;  // without the line break
  std::string_view ending;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(start), ""});
      break;
    }
    lines.push_back({text.substr(start, end - start), "\n"});
    start = end + 1;
  }
  for (auto& line : lines) {
    if (line.text.ends_with('\r')) {
      line.text.remove_suffix(1);
      // A file cut after a last carriage return: the line is ended whole when it is written.
      line.ending = line.ending.empty() ? "" : "\r\n";
    }
  }
  return lines;
}

// A stray carriage return counts as white space, so that a line means the same whichever line
// break ends it when the file is written again.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> group_name(std::string_view line) {
  line = trim(line);
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return line.substr(1, line.size() - 2);
  return std::nullopt;
}

// Splits "key = value"; nothing for comments, blank lines and group headers.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  if (trim(line).empty() || trim(line).front() == '#' || group_name(line)) return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    auto item = trim(value.substr(start, end - start));
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

// Rewrites the [Default Applications] line for `mime` with `value` (nothing removes it); the
// line, and the group if needed, are added when missing.
std::string replace_default(std::string_view text, std::string_view mime, const std::optional<std::string>& value) {
  auto lines = split_lines(text);
  std::string out;
  bool in_group = false, seen_group = false, written = false;
  std::string_view newline = "\n";
  if (!lines.empty() && lines.front().ending == "\r\n") newline = "\r\n";
  auto write_line = [&] {
    if (value && !written) out += std::string(mime) + "=" + *value + std::string(newline);
    written = true;
  };
  std::size_t last_in_group = 0;  // index in `out` just after the group's last non-blank line
  for (const auto& line : lines) {
    if (auto name = group_name(line.text)) {
      if (in_group && !written) {
        std::string added = value ? std::string(mime) + "=" + *value + std::string(newline) : "";
        out.insert(last_in_group, added);
        written = true;
      }
      in_group = *name == DEFAULTS_GROUP;
      seen_group = seen_group || in_group;
      out += std::string(line.text) + std::string(line.ending.empty() ? newline : line.ending);
      if (in_group) last_in_group = out.size();
      continue;
    }
    if (in_group) {
      if (auto kv = key_value(line.text); kv && kv->first == mime) {
        if (!written) write_line();
        last_in_group = out.size();
        continue;  // a repeated line for the same type goes too
      }
    }
    out += std::string(line.text) + std::string(line.ending.empty() ? newline : line.ending);
    if (in_group && !trim(line.text).empty()) last_in_group = out.size();
  }
  if (in_group && !written) {
    out.insert(last_in_group, value ? std::string(mime) + "=" + *value + std::string(newline) : "");
    written = true;
  }
  if (!seen_group && value) {
    if (!out.empty() && !out.ends_with(std::string(newline) + std::string(newline))) out += newline;
    out += "[" + std::string(DEFAULTS_GROUP) + "]" + std::string(newline);
    write_line();
  }
  return out;
}

}  // namespace

std::string registry_key(std::string_view scheme) { return "Software\\Classes\\" + std::string(scheme); }

// Appended piece by piece: MinGW's GCC 12 warns falsely (-Wrestrict) about "\"" + std::string(...).
std::string open_command(std::string_view executable) {
  std::string command = "\"";
  command += executable;
  command += "\" \"%1\"";
  return command;
}

std::vector<RegistryValue> registry_layout(std::string_view scheme, std::string_view identifier,
                                           std::string_view executable) {
  std::string key = registry_key(scheme);
  return {
      {key, "", "URL:" + std::string(identifier) + " protocol"},
      {key, "URL Protocol", ""},
      {key + "\\DefaultIcon", "", std::string(executable) + ",0"},
      {key + "\\shell\\open\\command", "", open_command(executable)},
  };
}

std::string without_extended_prefix(std::string_view path) {
  if (!path.starts_with(EXTENDED_PREFIX)) return std::string(path);
  std::string_view rest = path.substr(EXTENDED_PREFIX.size());
  return plain_drive_path_is_safe(rest) ? std::string(rest) : std::string(path);
}

std::string mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

std::string desktop_id(std::string_view identifier, std::string_view scheme) {
  return std::string(identifier) + "-" + std::string(scheme) + ".desktop";
}

std::string exec_line(std::string_view executable) {
  // Inside double quotes the Exec rules escape these four with a backslash; "%" is doubled.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" %u";
  // GIO looks the program up before it expands the field codes, so it would look for the doubled
  // "%" and ignore the entry: env is what it finds then, and env gets the expanded path.
  if (executable.find('%') != std::string_view::npos) quoted = "env " + quoted;
  return escape_value(quoted);
}

std::optional<std::string> unusable_in_desktop_entry(std::string_view executable) {
  if (is_valid_utf8(executable)) return std::nullopt;
  std::string shown;
  for (unsigned char c : executable) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      static constexpr char HEX[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += HEX[c >> 4];
      shown += HEX[c & 0xF];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return "the program's path is not valid UTF-8, which desktop entries require: " + shown;
}

std::string desktop_entry(std::string_view product_name, std::string_view identifier, std::string_view scheme,
                          std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         escape_value(product_name) +
         "\n"
         "Comment=URL:" +
         escape_value(identifier) +
         " protocol\n"
         "Exec=" +
         exec_line(executable) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" +
         mime_type(scheme) + ";\n";
}

std::optional<std::string> entry_value(std::string_view text, std::string_view group, std::string_view key) {
  bool in_group = false;
  for (const auto& line : split_lines(text)) {
    if (auto name = group_name(line.text)) {
      in_group = *name == group;
      continue;
    }
    if (!in_group) continue;
    if (auto kv = key_value(line.text); kv && kv->first == key) return std::string(kv->second);
  }
  return std::nullopt;
}

std::vector<std::string> default_handlers(std::string_view mimeapps, std::string_view mime) {
  auto value = entry_value(mimeapps, DEFAULTS_GROUP, mime);
  return value ? split_list(*value) : std::vector<std::string>{};
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view id) {
  std::string wanted = std::string(id) + ";";
  if (entry_value(mimeapps, DEFAULTS_GROUP, mime) == wanted) {
    // Already so; a second line for the same type would still be dropped.
    int lines_for_type = 0;
    bool in_group = false;
    for (const auto& line : split_lines(mimeapps)) {
      if (auto name = group_name(line.text))
        in_group = *name == DEFAULTS_GROUP;
      else if (auto kv = key_value(line.text); in_group && kv && kv->first == mime)
        ++lines_for_type;
    }
    if (lines_for_type == 1) return std::string(mimeapps);
  }
  return replace_default(mimeapps, mime, wanted);
}

std::string without_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view id) {
  auto value = entry_value(mimeapps, DEFAULTS_GROUP, mime);
  if (!value) return std::string(mimeapps);
  auto ids = split_list(*value);
  if (std::ranges::find(ids, id) == ids.end()) return std::string(mimeapps);
  std::erase(ids, std::string(id));
  if (ids.empty()) return replace_default(mimeapps, mime, std::nullopt);
  std::string joined;
  for (const auto& item : ids) joined += item + ";";
  return replace_default(mimeapps, mime, joined);
}

}  // namespace vorla::platform::scheme
