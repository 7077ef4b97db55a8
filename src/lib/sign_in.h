// Desktop sign-in: the sign-in runs in the default browser, which comes back with a callback link
// of the shell's scheme; the shell pairs its code with the verifier it kept and loads the session
// address in the main window.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "host/app.h"
#include "src/lib/auth_state.h"

namespace vorla::shell {

inline constexpr std::size_t VERIFIER_BYTES = 32;

// 64 lower-case hexadecimal digits, first byte first.
std::string make_verifier(std::span<const std::byte, VERIFIER_BYTES> bytes);
// The base URL + "/login" with `callbackUrl` = "/desktop-auth?c=" + verifier, form-encoded; the
// error is the URL parser's text.
Result<url::Url> sign_in_address(std::string_view base_url, std::string_view verifier);
// The base URL + "/api/desktop-auth/session" with "code" and then "verifier"; nothing when it is
// not a valid URL.
std::optional<url::Url> session_address(std::string_view base_url, std::string_view code, std::string_view verifier);
// The code of a callback link: scheme "vorla", host exactly "auth", the first "code" parameter
// (form-decoded, possibly empty). Nothing for any other link.
std::optional<std::string> callback_code(const url::Url& link);

// What start_desktop_auth needs from the system, replaceable in tests.
struct SignInServices {
  std::function<Result<void>(std::span<std::byte>)> fill_random;
  std::function<Result<void>(std::string_view url)> open_in_browser;
};
SignInServices system_sign_in_services();

// The `start_desktop_auth` command. A failing random source ends the process (status 101) with its
// text, which begins with "getrandom failed".
Result<void> start_desktop_auth(AuthState& state, std::string_view base_url, const SignInServices& services);
Result<void> start_desktop_auth(host::App& app);

// Completes a sign-in from a deep link; every other link, or one that cannot be used, is dropped.
void handle_auth_deep_link(host::App& app, const url::Url& link);

}  // namespace vorla::shell
