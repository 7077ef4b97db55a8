// The link opener: links that would open a new tab go to the system's default handler, and
// pages may ask for a URL of the configured scopes to be opened there.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/access_table.h"
#include "host/app.h"
#include "integrations/opener/url_scope.h"

namespace vorla::integrations {

// Opens `url` with the system's default handler, or with `program`, without any scope check:
// for the shell's own addresses (the sign-in page). Blocks until the handler has been started.
Result<void> open_url(std::string_view url, std::optional<std::string_view> program = {});

namespace opener {

// The opener's general scope and the numbered command scopes, compiled once.
struct Scopes {
  UrlScope general;
  std::map<std::uint64_t, UrlScope> numbered;

  static Result<Scopes> from_table(const config::AccessTable& table);
  // The general scope and those named by the entries that admitted a call.
  std::vector<const UrlScope*> for_call(const config::AdmittedRules& admitted) const;
};

}  // namespace opener

class Opener : public host::Integration {
 public:
  std::string_view name() const override { return "opener"; }
  Result<> initialise(host::App& app, const host::Json* settings) override;
  void register_commands(host::CommandGroup& commands) override;
  std::string page_script() const override;

 private:
  std::shared_ptr<const opener::Scopes> scopes_;
};

}  // namespace vorla::integrations
