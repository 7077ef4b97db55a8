/*
 * Carries a browser sign-in from start to finish. Starting one draws a random verifier, keeps it
 * in the shared AuthState and opens the login address that contains it. The callback link later
 * brings a code, which is paired with the kept verifier in the session address that the main
 * window loads. Both halves touch the verifier only under the state's mutex, and each verifier is
 * used at most once.
 */
#include "src/lib/sign_in.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/form_urlencoded.h"
#include "base/log.h"
#include "integrations/opener/opener.h"
#include "platform/random.h"
#include "src/lib/base_url.h"
#include "src/lib/shell_windows.h"

namespace vorla::shell {

namespace {

constexpr std::string_view CALLBACK_SCHEME = "vorla";
constexpr std::string_view CALLBACK_HOST = "auth";
constexpr std::string_view RETURN_PATH = "/desktop-auth?c=";
constexpr int FATAL_STATUS = 101;

}  // namespace

// Each byte gives two digits, high half first, so 0x0a becomes "0a" and the length is fixed.
std::string make_verifier(std::span<const std::byte, VERIFIER_BYTES> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    hex += DIGITS[std::to_integer<unsigned>(b) >> 4];
    hex += DIGITS[std::to_integer<unsigned>(b) & 0xf];
  }
  return hex;
}

// The return path is encoded as one parameter value, so its own '?' and '=' don't split the outer
// query: for verifier "ab" it reads callbackUrl=%2Fdesktop-auth%3Fc%3Dab.
Result<url::Url> sign_in_address(std::string_view base_url, std::string_view verifier) {
  auto address = url::Url::parse(std::string(base_url) + "/login");
  if (!address) return fail(std::string(url::message(address.error())));
  form_urlencoded::append_to_query(*address, {{"callbackUrl", std::string(RETURN_PATH) + std::string(verifier)}});
  return *address;
}

std::optional<url::Url> session_address(std::string_view base_url, std::string_view code, std::string_view verifier) {
  auto address = url::Url::parse(std::string(base_url) + "/api/desktop-auth/session");
  if (!address) return std::nullopt;
  form_urlencoded::append_to_query(*address, {{"code", std::string(code)}, {"verifier", std::string(verifier)}});
  return *address;
}

std::optional<std::string> callback_code(const url::Url& link) {
  if (link.scheme() != CALLBACK_SCHEME) return std::nullopt;
  // The host of a URL of this scheme keeps its case: "AUTH" is another host.
  if (!link.has_host() || link.hostname() != CALLBACK_HOST) return std::nullopt;
  auto query = link.query();
  if (!query) return std::nullopt;
  for (auto& [name, value] : form_urlencoded::parse(*query)) {
    // The first match wins even when empty: "code=&code=x" yields an empty code, not "x".
    if (name == "code") return std::move(value);
  }
  return std::nullopt;
}

SignInServices system_sign_in_services() {
  return {
      .fill_random = [](std::span<std::byte> out) { return platform::fill_random(out); },
      .open_in_browser = [](std::string_view url) { return integrations::open_url(url); },
  };
}

Result<void> start_desktop_auth(AuthState& state, std::string_view base_url, const SignInServices& services) {
  std::array<std::byte, VERIFIER_BYTES> bytes;
  if (auto filled = services.fill_random(bytes); !filled) {
    // Without a secure random source no sign-in can be safe; there is nothing to fall back to.
    log_line("", filled.error().message);
    // Ends the process at once, without running destructors or exit handlers.
    std::_Exit(FATAL_STATUS);
  }
  std::string verifier = make_verifier(bytes);
  auto address = sign_in_address(base_url, verifier);
  if (!address) return std::unexpected(address.error());
  {
    // Stored before the browser is asked, so no callback can come back ahead of its verifier.
    std::lock_guard lock(state.mutex);
    // A second start replaces the verifier of the first, as only one sign-in is pending at a time.
    // The address was built earlier because this move empties the local string.
    state.pending_verifier = std::move(verifier);
  }
  // Runs after the lock is released, so a slow opener doesn't hold up a callback that needs the
  // mutex.
  return services.open_in_browser(address->href());
}

Result<void> start_desktop_auth(host::App& app) {
  return start_desktop_auth(app.state<AuthState>(), desktop_base_url(), system_sign_in_services());
}

// Links without a code return before the state is touched, so an unrelated deep link doesn't use
// up a pending sign-in.
void handle_auth_deep_link(host::App& app, const url::Url& link) {
  auto code = callback_code(link);
  if (!code) return;
  std::optional<std::string> verifier;
  {
    auto& state = app.state<AuthState>();
    std::lock_guard lock(state.mutex);
    // Taking and clearing are one step under the lock: a repeated callback finds nothing and is
    // dropped. The verifier is spent even if the address or the window then turns out to be
    // unavailable, and a new sign-in must be started.
    verifier = std::exchange(state.pending_verifier, std::nullopt);
  }
  if (!verifier) return;
  auto address = session_address(desktop_base_url(), *code, *verifier);
  if (!address) return;
  auto* window = app.window(MAIN_WINDOW_LABEL);
  if (!window) return;
  // The navigation settles later; the window comes forward now, whatever its outcome.
  window->navigate(address->href(), [](const Error& error) {
    log_line("", "failed to navigate to desktop-auth session: " + error.message);
  });
  window->focus();
}

}  // namespace vorla::shell
