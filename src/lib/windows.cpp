/*
 * Creates the main window and the child windows on pages below the desktop base URL, and brings
 * them forward. Both kinds share one specification and one address builder; they differ in label,
 * path and sizes. Child windows are identified by a label derived from their path, which turns a
 * repeated request into a focus.
 */
#include "src/lib/windows.h"

#include "base/siphash.h"
#include "base/url.h"
#include "bridge_script.h"
#include "src/lib/base_url.h"

namespace vorla::shell {

namespace {

host::WindowSpec shell_window(std::string_view label, std::string url, host::LogicalSize size,
                              host::LogicalSize min_size) {
  host::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = std::move(url);
  spec.title = std::string(WINDOW_TITLE);
  spec.inner_size = size;
  spec.min_inner_size = min_size;
  spec.user_agent = std::string(USER_AGENT);
  spec.init_scripts = {std::string(BRIDGE_SCRIPT)};
  return spec;
}

// Joins by plain concatenation, so the path must bring its own leading slash. A parse failure is
// returned as the parser's text.
std::expected<url::Url, std::string> app_address(std::string_view path) {
  auto parsed = url::Url::parse(desktop_base_url() + std::string(path));
  if (!parsed) return std::unexpected(std::string(url::message(parsed.error())));
  return *parsed;
}

}  // namespace

host::Result<> create_main_window(host::App& app) {
  auto address = app_address("/desktop");
  if (!address) return std::unexpected(host::Error{address.error()});
  auto created = app.create_window(shell_window(MAIN_WINDOW_LABEL, address->href(), {1280, 820}, {900, 600}));
  if (!created) return std::unexpected(created.error());
  return {};
}

void focus_main_window(host::App& app) {
  if (auto* window = app.window(MAIN_WINDOW_LABEL)) window->focus();
}

std::expected<void, std::string> open_child_window(host::App& app, std::string_view path) {
  // The length is tested before the second character is read, so "/" alone is accepted while "//a"
  // is refused.
  if (path.empty() || path[0] != '/' || (path.size() >= 2 && path[1] == '/')) {
    return std::unexpected("path must be app-relative");
  }
  auto address = app_address(path);
  if (!address) return std::unexpected(address.error());
  // The label comes from the path as the page sent it, before any normalisation.
  std::string label = siphash::child_window_label(path);
  // Asking again for an open path only focuses its window; the page isn't loaded anew.
  if (auto* existing = app.window(label)) {
    existing->focus();
    return {};
  }
  auto created = app.create_window(shell_window(label, address->href(), {1180, 780}, {700, 500}));
  if (!created) return std::unexpected(created.error().message);
  return {};
}

}  // namespace vorla::shell
