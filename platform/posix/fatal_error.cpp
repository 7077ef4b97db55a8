/*
 * Does nothing and returns at once, leaving both texts unused.
 */
#include "platform/fatal_error.h"

namespace vorla::platform {

void show_fatal_error(std::string_view, std::string_view) {}

}  // namespace vorla::platform
