/*
 * Builds placeholder integrations that supply only a name and a page script, all from one class;
 * the single-instance one has an empty script.
 */
#include "integrations/standins/standins.h"

#include "deep_link_js.h"
#include "updater_js.h"

namespace vorla::integrations {

namespace {

class StandIn final : public host::Integration {
 public:
  StandIn(std::string_view name, std::string_view page_script) : name_(name), page_script_(page_script) {}
  std::string_view name() const override { return name_; }
  std::string page_script() const override { return std::string(page_script_); }

 private:
  // Views, not copies: the text given to the constructor must outlive the object, as string
  // literals do.
  std::string_view name_;
  std::string_view page_script_;
};

}  // namespace

std::unique_ptr<host::Integration> single_instance_standin() {
  return std::make_unique<StandIn>("single-instance", "");
}
std::unique_ptr<host::Integration> updater_standin() { return std::make_unique<StandIn>("updater", UPDATER_JS); }
std::unique_ptr<host::Integration> deep_link_standin() { return std::make_unique<StandIn>("deep-link", DEEP_LINK_JS); }

}  // namespace vorla::integrations
