// The mimeapps.list editor on arbitrary bytes: it must never crash, setting the default leaves
// exactly that default (and setting it again changes nothing), and taking it out leaves it out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/scheme_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorla::platform::scheme;
  constexpr std::string_view MIME = "x-scheme-handler/vorla", ID = "com.vorla.desktop-vorla.desktop";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(entry_value(text, "Desktop Entry", "Exec"));

  auto with = with_default_handler(text, MIME, ID);
  if (default_handlers(with, MIME) != std::vector<std::string>{std::string(ID)}) std::abort();
  if (with_default_handler(with, MIME, ID) != with) std::abort();
  auto left = default_handlers(without_default_handler(with, MIME, ID), MIME);
  if (std::ranges::find(left, ID) != left.end()) std::abort();
  static_cast<void>(without_default_handler(text, MIME, ID));
  return 0;
}
