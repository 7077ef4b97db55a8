// URL-scheme registration and deep links: the configured schemes are registered for the user, a
// deep link on the launch's or a handed-over command line becomes the current list and is
// announced as "deep-link://new-url".
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/app.h"
#include "integrations/deep_link/scan.h"
#include "platform/scheme_registration.h"

namespace vorla::integrations {

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";

namespace deep_link {

// The schemes of the settings' "desktop" member (one protocol object or an array of them, each
// with "schemes"), concatenated in order; nothing when there are no settings.
Result<std::optional<std::vector<std::string>>> configured_schemes(const host::Json* settings);

}  // namespace deep_link

class DeepLink final : public host::Integration {
 public:
  using Listener = std::function<void(const host::Json& payload)>;

  // `launch_arguments`: the process's own command line, scanned while the integration initialises.
  explicit DeepLink(std::vector<std::string> launch_arguments);

  std::string_view name() const override { return "deep-link"; }
  Result<> initialise(host::App& app, const host::Json* settings) override;
  void register_commands(host::CommandGroup& commands) override;
  std::string page_script() const override;

  // Scans a handed-over argument list; a deep link found there becomes current and is announced.
  void scan_arguments(host::App& app, std::span<const std::string> arguments);
  // Registers every configured scheme, stopping at the first failure.
  Result<> register_all() const;
  // A copy of the current list; nothing until a deep link has arrived.
  std::optional<std::vector<std::string>> current() const;
  // Hears this integration's own announcements and nothing else: pages can emit an event of the
  // same name, and the shell must not take their word for a deep link.
  void subscribe(Listener listener);

 private:
  void announce(host::App& app, const std::vector<std::string>& urls);

  std::vector<std::string> launch_arguments_;
  std::vector<std::string> schemes_;  // empty without a deep-link configuration
  platform::SchemeOwner owner_;
  mutable std::mutex current_mutex_;  // guards current_ only
  std::optional<std::vector<std::string>> current_;
  std::vector<Listener> listeners_;
};

}  // namespace vorla::integrations
