/*
 * Plugs the updater into the host: initialise returns an error when the settings cannot be read or
 * an endpoint is refused, and page_script hands over the embedded script.
 */
#include "updates/updater.h"

#include "updater_js.h"
#include "updates/client.h"

namespace vorla::updates {

namespace {

class Updater final : public host::Integration {
 public:
  std::string_view name() const override { return "updater"; }

  Result<> initialise(host::App&, const host::Json* settings) override {
    auto read = read_settings(settings);
    if (!read) return std::unexpected(read.error());
    // The settings read here are only checked, then dropped on return.
    if (auto valid = validate_endpoints(*read); !valid) return valid;
    return {};
  }

  std::string page_script() const override { return std::string(UPDATER_JS); }
};

}  // namespace

std::unique_ptr<host::Integration> updater_integration() { return std::make_unique<Updater>(); }

}  // namespace vorla::updates
