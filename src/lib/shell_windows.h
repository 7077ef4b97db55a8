// The shell's windows: the main window and the child windows for app-relative pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/app.h"

namespace vorla::shell {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_TITLE = "Vorla";

// A constant of the build: its last token is not taken from the configured version.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15 VorlaDesktop/0.1.2";

// BRIDGE_SCRIPT with the external schemes filled in.
std::string bridge_script();

// "child-" + lower-case hex (no leading zeros) of SipHash-1-3(0, 0) over the path's bytes and one
// 0xFF: the same path always finds the same window.
std::string child_window_label(std::string_view path);

// Creates the window labelled "main" on the base URL + "/desktop".
Result<> create_main_window(host::App& app);
// Gives the main window the focus, if it exists.
void focus_main_window(host::App& app);

// Child windows open at once; each is a web process of its own.
inline constexpr std::size_t MAX_CHILD_WINDOWS = 16;

// The `open_child_window` command: opens (or focuses) the child window of an app-relative path;
// refuses a new one while MAX_CHILD_WINDOWS are open.
Result<void> open_child_window(host::App& app, std::string_view path);

}  // namespace vorla::shell
