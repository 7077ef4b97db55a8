/*
 * Opens and focuses the shell's windows, all built from one specification that differs only in
 * label, address and sizes. A path is appended to the desktop base URL and parsed, and the parsed
 * form is what the window loads. A child window is found again by a label hashed from its path, so
 * nothing here stores a table of open pages. The bridge script is rebuilt for each window with the
 * allowed external schemes filled in.
 */
#include "src/lib/shell_windows.h"

#include <algorithm>

#include "base/siphash.h"
#include "base/url.h"
#include "bridge_script.h"
#include "src/lib/base_url.h"
#include "src/lib/open_external.h"

namespace vorla::shell {

namespace {

constexpr std::string_view SCHEMES_PLACEHOLDER = "@EXTERNAL_SCHEMES@";

host::WindowSpec shell_window(std::string_view label, std::string url, host::LogicalSize size,
                              host::LogicalSize min_size) {
  host::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = std::move(url);
  spec.title = std::string(WINDOW_TITLE);
  spec.inner_size = size;
  spec.min_inner_size = min_size;
  spec.user_agent = std::string(USER_AGENT);
  spec.init_scripts = {bridge_script()};
  return spec;
}

Result<url::Url> app_address(std::string_view path) {
  auto parsed = url::Url::parse(desktop_base_url() + std::string(path));
  if (!parsed) return std::unexpected(std::string(url::message(parsed.error())));
  return *parsed;
}

}  // namespace

// Joins the schemes with '|', giving "http|https|ssh|vscode|cursor". Only the first placeholder is
// replaced, and BRIDGE_SCRIPT must contain it: otherwise find() returns npos and replace() throws
// std::out_of_range.
std::string bridge_script() {
  std::string schemes;
  for (auto scheme : EXTERNAL_SCHEMES) {
    if (!schemes.empty()) schemes += '|';
    schemes += scheme;
  }
  std::string script(BRIDGE_SCRIPT);
  script.replace(script.find(SCHEMES_PLACEHOLDER), SCHEMES_PLACEHOLDER.size(), schemes);
  return script;
}

std::string child_window_label(std::string_view path) {
  siphash::Hasher13 hasher(0, 0);
  hasher.write(path);
  hasher.write_u8(0xff);
  std::uint64_t value = hasher.finish();
  char digits[16];
  std::size_t n = 0;
  // Digits come out lowest first and are appended in reverse: 0x1f is stored as 'f', '1' and read
  // back as "1f". The loop body runs once even for 0, which gives "0"; 64 bits fill at most the 16
  // places.
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  std::string label = "child-";
  while (n > 0) label += digits[--n];
  return label;
}

Result<> create_main_window(host::App& app) {
  auto address = app_address("/desktop");
  if (!address) return std::unexpected(address.error());
  auto created = app.create_window(shell_window(MAIN_WINDOW_LABEL, address->href(), {1280, 820}, {900, 600}));
  if (!created) return std::unexpected(created.error());
  return {};
}

void focus_main_window(host::App& app) {
  if (auto* window = app.window(MAIN_WINDOW_LABEL)) window->focus();
}

Result<void> open_child_window(host::App& app, std::string_view path) {
  // "/" and "/a" pass; an empty path, "a" and the scheme-relative "//a" are refused.
  if (path.empty() || path[0] != '/' || (path.size() >= 2 && path[1] == '/')) {
    return std::unexpected("path must be app-relative");
  }
  auto address = app_address(path);
  if (!address) return std::unexpected(address.error());
  // The label comes from the path as the page sent it, before any normalisation.
  std::string label = child_window_label(path);
  // Looked up before the limit is checked, so a page that is already open can be focused even when
  // no further window is allowed.
  if (auto* existing = app.window(label)) {
    existing->focus();
    return {};
  }
  // Distinct paths make distinct windows: without a bound, a page could start processes at will.
  // Any admitted document can open child windows for any other, so the bound is the shell's.
  auto open_children = std::ranges::count_if(
      app.windows(), [](host::BackendWindow* window) { return window->label().starts_with("child-"); });
  // With 16 children open, the next new path is refused. The main window's label lacks the prefix
  // and isn't counted.
  if (static_cast<std::size_t>(open_children) >= MAX_CHILD_WINDOWS) {
    return std::unexpected("too many child windows open (at most " + std::to_string(MAX_CHILD_WINDOWS) + ")");
  }
  auto created = app.create_window(shell_window(label, address->href(), {1180, 780}, {700, 500}));
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace vorla::shell
