/*
 * Supplies the start check with a payload built on demand and a receiver that can be filled in
 * afterwards.
 */
#include "platform/single_instance.h"

#include "platform/environment.h"
#include "platform/handover.h"

namespace vorla::platform {

LaunchClaim claim_for_launch(std::string_view identifier) {
  auto receiver = std::make_shared<HandoverReceiver>();
  auto payload = [] { return encode_handover(current_directory().value_or(""), command_line_arguments()); };
  auto relay = [receiver](std::string_view bytes) {
    // An unset receiver drops the payload; calling it would throw.
    if (*receiver) (*receiver)(bytes);
  };
  return {claim_single_instance(identifier, payload, relay), receiver};
}

}  // namespace vorla::platform
